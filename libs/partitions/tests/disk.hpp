#pragma once
// Test disks: the committed images read into memory (so that a test can patch
// them), and a few builders for tables written byte by byte.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace data_recovery::partitions::testing {

inline std::string image_path(const std::string& name) {
  return std::string(DR_SOURCE_DIR) + "/fixtures/images/" + name;
}

inline std::vector<std::uint8_t> read_image(const std::string& name) {
  std::ifstream in(image_path(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes a DOS table entry i of the table sector at `sector` (512-byte sectors).
inline void put_entry(std::vector<std::uint8_t>& disk, std::uint64_t sector, int i, std::uint8_t type,
                      std::uint32_t first, std::uint32_t count) {
  const std::size_t at = sector * 512 + 446 + 16 * i;
  disk[at + 4] = type;
  put_u32(disk, at + 8, first);
  put_u32(disk, at + 12, count);
  put_u16(disk, sector * 512 + 510, 0xAA55);
}

}  // namespace data_recovery::partitions::testing
