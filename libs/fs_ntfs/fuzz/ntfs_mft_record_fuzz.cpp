// MftRecord::parse over arbitrary records. The first input byte picks the
// sector size (bit 7 set: the harness protects every sector with the update
// sequence number first, so that inputs reach the attribute walk); the rest
// is the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/fs_ntfs/mft_record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::fs_ntfs;
  if (size < 3) return 0;
  static constexpr std::uint16_t kSectors[] = {512, 1024, 2048, 4096, 256, 0};
  const std::uint8_t mode = data[0];
  const std::uint16_t sector =
      (mode & 0x7F) < 6 ? kSectors[mode & 0x7F] : static_cast<std::uint16_t>(data[1] | (data[2] << 8));
  std::vector<std::uint8_t> record(data + 1, data + size);
  if ((mode & 0x80) && sector >= 4 && record.size() >= 8) {
    const std::size_t usa = record[4] | (record[5] << 8);
    const std::size_t sectors = record.size() / sector;
    if (usa + 2 + 2 * sectors <= record.size()) {
      for (std::size_t i = 0; i < sectors; ++i) {
        const std::size_t at = (i + 1) * sector - 2;
        record[at] = record[usa];
        record[at + 1] = record[usa + 1];
      }
    }
  }
  const auto parsed = MftRecord::parse(record, sector);
  if (!parsed) {
    if (parsed.error().display().empty()) std::abort();
    return 0;
  }
  if (parsed->bytes.size() != record.size()) std::abort();
  std::size_t total = parsed->first_attribute_offset;
  for (const auto& attribute : parsed->attributes) {
    if (attribute.length < 16) std::abort();
    total += attribute.length;
  }
  if (total > record.size()) std::abort();
  std::size_t data_attributes = 0;
  for (const auto& attribute : parsed->attributes) data_attributes += attribute.attribute_type == AttributeType::Data;
  if (list_data_streams(*parsed).size() != data_attributes) std::abort();
  return 0;
}
