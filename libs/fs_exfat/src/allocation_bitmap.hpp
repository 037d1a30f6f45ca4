#pragma once
// The volume's allocation bitmap (Microsoft's exFAT file system reference,
// sections 7.1 "Allocation Bitmap Directory Entry" and 7.1.5 "Allocation
// Bitmap"): one bit per cluster of the heap, set while the cluster is in use.
// A deleted entry's clusters are judged by it: a cluster in use again belongs
// to another entry now.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"

namespace data_recovery::fs_exfat::detail {

class AllocationBitmap {
 public:
  // Finds the first FAT's bitmap named in the root directory and its
  // clusters; its bits are read a cluster at a time, when first asked for, so
  // that judging a few clusters of a large volume reads little of it. Never
  // fails: where the bitmap cannot be found or a part of it cannot be read,
  // every cluster counts as free, and deleted entries are read as their own
  // allocation says.
  [[nodiscard]] static AllocationBitmap read(const core::BlockSource& source, const ExFatBootSector& boot,
                                             std::uint64_t volume_offset);

  // True when the bitmap marks `cluster` in use; false for free clusters and
  // for clusters the bitmap does not reach.
  [[nodiscard]] bool in_use(std::uint64_t cluster) const;

 private:
  AllocationBitmap(const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset)
      : source_(&source), boot_(boot), volume_offset_(volume_offset) {}

  // The bits held by the bitmap's cluster at `index`, read on first need;
  // empty when it cannot be read.
  [[nodiscard]] const std::vector<std::uint8_t>& piece(std::size_t index) const;

  const core::BlockSource* source_;
  ExFatBootSector boot_;
  std::uint64_t volume_offset_;
  std::vector<std::uint32_t> clusters_;  // the bitmap's clusters, in order
  std::uint64_t length_ = 0;             // the bitmap's bytes the clusters hold
  mutable std::unordered_map<std::size_t, std::vector<std::uint8_t>> pieces_;
};

}  // namespace data_recovery::fs_exfat::detail
