// Extraction of the record in the input's first 1024 bytes, with the whole
// input as the volume (512-byte sectors and clusters). Whatever the record
// claims, the result never exceeds the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ntfs = data_recovery::fs_ntfs;
  constexpr std::size_t kRecord = 1024;
  if (size < kRecord) return 0;
  const auto record = ntfs::MftRecord::parse({data, kRecord}, 512);
  if (!record) return 0;
  ntfs::NtfsBootSector boot;
  boot.bytes_per_sector = 512;
  boot.sectors_per_cluster = 1;
  boot.total_sectors = size / 512;
  boot.clusters_per_file_record = -10;
  const data_recovery::core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  const auto bytes = ntfs::extract_file_data(source, boot, 0, *record);
  if (bytes && bytes->size() > size) std::abort();
  return 0;
}
