// parse_data_runs over arbitrary mapping pairs: accepted runs follow each
// other without gaps in VCN order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "data_recovery/fs_ntfs/data_runs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::fs_ntfs;
  const auto runs = parse_data_runs(std::span<const std::uint8_t>(data, size), 0x40);
  if (!runs) {
    if (const auto* bad = std::get_if<ntfs_errors::InvalidDataRun>(&runs.error().kind)) {
      if (bad->offset < 0x40 || bad->offset > 0x40 + size) std::abort();
    }
    return 0;
  }
  // Each run takes at least two bytes and the terminator one.
  if (2 * runs->size() + 1 > size) std::abort();
  std::uint64_t next = 0;
  for (const auto& run : *runs) {
    if (run.vcn != next) std::abort();
    next += run.length;
  }
  return 0;
}
