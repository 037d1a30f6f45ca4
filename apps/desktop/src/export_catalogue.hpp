#pragma once
// What a bulk recovery recovers from: the entries of one volume (or the
// carved files of a whole source) as a tree, and how each file's bytes and
// modification time are found again.

#include <time.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::app::bulk {

struct Catalogue {
  std::shared_ptr<const vfs::VfsTree> tree;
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
  // Mode "carver": whether a file was found only by where it ends, its
  // structure not checked.
  std::function<bool(vfs::VfsNodeId id)> unvalidated;
};

// The catalogue of a scan's model; its functions read through `source`, which
// must outlive the catalogue. Fails with the refusal of a mode whose model
// keeps nothing to read files with.
[[nodiscard]] std::expected<Catalogue, std::string> catalogue_of(const std::shared_ptr<const ScanModel>& model,
                                                                 const core::BlockSource& source);

}  // namespace data_recovery::app::bulk
