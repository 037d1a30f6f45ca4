#pragma once
// The listing text: one tab-separated line per entry of the tree's listing.

#include <string>

#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::app {

// Prints path, kind, status, size and id of every listed entry; never fails.
[[nodiscard]] std::string format_vfs_text(const vfs::VfsTree& tree);

}  // namespace data_recovery::app
