#pragma once
// Maps the exFAT reader's entries into the virtual file tree.

#include <span>

#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::vfs {

// Builds the tree with each entry's entry_offset as its id and its parent as
// given (entries of the root directory have none and are top-level). Never fails.
[[nodiscard]] VfsTree tree_from_exfat_entries(std::span<const fs_exfat::ExFatEntry> entries);

}  // namespace data_recovery::vfs
