#pragma once
// The listing text: one tab-separated line per entry of the tree's listing.

#include <functional>
#include <string>
#include <string_view>

#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::app {

// Prints path, kind, status, size and id of every listed entry; never fails.
[[nodiscard]] std::string format_vfs_text(const vfs::VfsTree& tree);

// The same text handed to `out` in pieces of about a MiB, in order, so that a
// listing of millions of lines is never held whole.
void write_vfs_text(const vfs::VfsTree& tree, const std::function<void(std::string_view)>& out);

}  // namespace data_recovery::app
