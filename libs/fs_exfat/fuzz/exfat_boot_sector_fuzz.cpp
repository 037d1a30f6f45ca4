// ExFatBootSector::parse over arbitrary bytes: either an error with a text, or
// a boot sector whose geometry holds what parse promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "data_recovery/fs_exfat/boot_sector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::fs_exfat;
  const auto boot = ExFatBootSector::parse(std::span<const std::uint8_t>(data, size));
  if (!boot) {
    if (boot.error().display().empty()) std::abort();
    return 0;
  }
  if (boot->bytes_per_sector() < 512 || boot->bytes_per_sector() > 4096) std::abort();
  if (boot->cluster_size() > (std::uint64_t{1} << 25)) std::abort();
  (void)boot->cluster_offset(size, boot->root_directory_cluster);
  (void)boot->fat_entry_offset(size, boot->root_directory_cluster);
  return 0;
}
