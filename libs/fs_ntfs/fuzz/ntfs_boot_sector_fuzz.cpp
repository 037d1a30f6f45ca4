// NtfsBootSector::parse over arbitrary bytes, then every derived value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "data_recovery/fs_ntfs/boot_sector.hpp"

// Aborts, which the fuzzer reports as a crash, when a rejected input has no error text or an
// accepted one breaks a geometry limit.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::fs_ntfs;
  const auto boot = NtfsBootSector::parse(std::span<const std::uint8_t>(data, size));
  if (!boot) {
    if (boot.error().display().empty()) std::abort();
    return 0;
  }
  // What parse accepted must satisfy its own checks.
  const auto bps = boot->bytes_per_sector;
  if (bps != 512 && bps != 1024 && bps != 2048 && bps != 4096) std::abort();
  // Zero needs its own test because 0 & (0 - 1) is also 0; 8 & 7 gives 0, 6 & 5 gives 4.
  if (boot->sectors_per_cluster == 0 || (boot->sectors_per_cluster & (boot->sectors_per_cluster - 1)) != 0) {
    std::abort();
  }
  if (boot->cluster_size() > 4096u * 128u) std::abort();
  // These may still fail on an accepted sector; only a failure without text aborts.
  for (const auto& value : {boot->mft_offset(), boot->file_record_size(), boot->total_size_bytes()}) {
    if (!value && value.error().display().empty()) std::abort();
  }
  return 0;
}
