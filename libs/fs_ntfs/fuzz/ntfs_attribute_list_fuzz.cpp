// A file's unnamed stream gathered through its attribute list: the input's
// first byte picks a record, the rest is an MFT of 1 KiB records starting at
// cluster 0 of a volume of 512-byte sectors and 4 KiB clusters, which extension
// records are read from. Whatever the records claim, the result is the
// stream's data size at most the source's, and every missing range lies inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ntfs = data_recovery::fs_ntfs;
  constexpr std::size_t kRecord = 1024;
  if (size < 1 + kRecord) return 0;
  (void)ntfs::parse_attribute_list({data + 1, size - 1});
  const data_recovery::core::MemoryBlockSource source(std::vector<std::uint8_t>(data + 1, data + size));
  ntfs::NtfsBootSector boot;
  boot.bytes_per_sector = 512;
  boot.sectors_per_cluster = 8;
  boot.total_sectors = (size - 1) / 512;
  boot.mft_lcn = 0;
  boot.clusters_per_file_record = -10;
  const std::uint64_t number = data[0] % ((size - 1) / kRecord);
  const auto record = ntfs::read_mft_record(source, boot, 0, number);
  if (!record) return 0;
  const auto stream = ntfs::gather_unnamed_data(
      source, boot, 0, *record, number, [&](std::uint64_t n) { return ntfs::read_mft_record(source, boot, 0, n); });
  if (!stream) return 0;
  std::vector<std::uint8_t> bytes;
  std::vector<ntfs::MissingBytes> missing;
  if (!ntfs::extract_stream_into(source, boot, 0, *stream, bytes, missing)) return 0;
  if (bytes.size() > source.size() && !stream->resident) std::abort();
  for (const auto& range : missing) {
    if (range.length == 0 || range.offset + range.length > bytes.size()) std::abort();
  }
  return 0;
}
