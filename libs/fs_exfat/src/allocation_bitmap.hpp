#pragma once
// The volume's allocation bitmap (Microsoft's exFAT file system reference,
// sections 7.1 "Allocation Bitmap Directory Entry" and 7.1.5 "Allocation
// Bitmap"): one bit per cluster of the heap, set while the cluster is in use.
// A deleted entry's clusters are judged by it: a cluster in use again belongs
// to another entry now.

#include <cstdint>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"

namespace data_recovery::fs_exfat::detail {

class AllocationBitmap {
 public:
  // Reads the first FAT's bitmap named in the root directory. Never fails: a
  // bitmap that cannot be found or read is empty, and a part that cannot be
  // read is missing; there every cluster counts as free, so deleted entries
  // are read as their own allocation says.
  [[nodiscard]] static AllocationBitmap read(const core::BlockSource& source, const ExFatBootSector& boot,
                                             std::uint64_t volume_offset);

  AllocationBitmap() = default;
  explicit AllocationBitmap(std::vector<std::uint8_t> bits) : bits_(std::move(bits)) {}

  // True when the bitmap marks `cluster` in use; false for free clusters and
  // for clusters the bitmap does not reach.
  [[nodiscard]] bool in_use(std::uint64_t cluster) const {
    if (cluster < 2) return false;
    const std::uint64_t bit = cluster - 2;
    if (bit / 8 >= bits_.size()) return false;
    return ((bits_[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1U) != 0;
  }

 private:
  std::vector<std::uint8_t> bits_;
};

}  // namespace data_recovery::fs_exfat::detail
