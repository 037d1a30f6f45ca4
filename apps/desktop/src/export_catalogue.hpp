#pragma once
// What a bulk recovery recovers from: the entries of one volume (or the
// carved files of a whole source) as a tree, and how each file's bytes and
// modification time are found again.

#include <time.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::app::bulk {

struct Catalogue {
  vfs::VfsTree tree;
  // Finds a file entry of the tree in the source again.
  std::function<std::expected<LocatedFile, std::string>(const vfs::VfsEntry& entry)> locate;
  // The entry's modification time, when the file system keeps one.
  // `tree` is the catalogue's own: an NTFS stream takes its file's time.
  std::function<std::optional<timespec>(const vfs::VfsTree& tree, const vfs::VfsEntry& entry)> modified;
  // True for entries the file system keeps for itself (NTFS $MFT, $Extend ...),
  // which are not recovered as files.
  std::function<bool(vfs::VfsNodeId id)> internal;
  // The root directory's entry in NTFS ("."): its name is not an output
  // folder.
  std::optional<vfs::VfsNodeId> volume_root;
  // Mode "carver": the folder of each file below "carved/", by its id.
  std::function<std::string(vfs::VfsNodeId id)> carved_folder;
};

// Each reads the source through `source`, which must outlive the catalogue;
// fails with the reader's error text. `progress` follows the reading.
[[nodiscard]] std::expected<Catalogue, std::string> ntfs_catalogue(const core::BlockSource& source,
                                                                   std::uint64_t offset, const ProgressFn& progress);
[[nodiscard]] std::expected<Catalogue, std::string> exfat_catalogue(const core::BlockSource& source,
                                                                    std::uint64_t offset);
[[nodiscard]] std::expected<Catalogue, std::string> carver_catalogue(const core::BlockSource& source,
                                                                     const ProgressFn& progress);

}  // namespace data_recovery::app::bulk
