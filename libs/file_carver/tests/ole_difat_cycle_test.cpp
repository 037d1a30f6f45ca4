// A DIFAT chain that comes back to one of its own sectors repeats it up to its
// sector count, each turn listing the same FAT sectors again at later places of
// the FAT sector list, where they describe later sectors.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/file_carver/carver.hpp"

namespace {

using data_recovery::core::MemoryBlockSource;
using data_recovery::file_carver::ole_size;

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// 512-byte sectors: header, sector 0 (free), sector 1 (DIFAT: lists FAT
// sector 2, links to `link`), sector 2 (FAT: its first entry ends a chain).
std::vector<std::uint8_t> cyclic_ole(std::uint32_t fat_sectors, std::uint32_t difat_sectors, std::uint32_t link) {
  std::vector<std::uint8_t> b(512 * 4, 0xFF);
  const std::uint8_t sig[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  for (int i = 0; i < 8; ++i) b[i] = sig[i];
  b[30] = 9;
  b[31] = 0;
  put32(b, 44, fat_sectors);
  put32(b, 68, 1);
  put32(b, 72, difat_sectors);
  put32(b, 512 * 2, 2);
  put32(b, 512 * 2 + 508, link);
  put32(b, 512 * 3, 0xFFFFFFFE);
  return b;
}

TEST(OleDifatCycle, EveryTurnListsItsFatSectorsAgain) {
  struct Row {
    std::uint32_t fat_sectors;
    std::uint32_t difat_sectors;
    std::uint32_t link;
    std::uint64_t size;
  };
  for (const Row& row : {
           // Three turns list FAT sector 2 at places 0, 1 and 2; at place 2
           // its first entry describes sector 256: 257 sectors and the header.
           Row{0xFFFFFFFF, 3, 1, 257 * 512 + 512},
           // Only the first two places are used: sector 128.
           Row{2, 3, 1, 129 * 512 + 512},
           // No cycle: the link ends the chain after one turn.
           Row{0xFFFFFFFF, 3, 0xFFFFFFFE, 4 * 512},
           // Four billion turns reach the size cap without taking four billion steps.
           Row{0xFFFFFFFF, 0xFFFFFFFF, 1, 31'457'280},
           Row{100'000, 0xFFFFFFFF, 1, 31'457'280},
           // 200 places: the last one describes sector 199 * 128.
           Row{200, 0xFFFFFFFF, 1, (199 * 128 + 1) * 512 + 512},
       }) {
    const MemoryBlockSource source(cyclic_ole(row.fat_sectors, row.difat_sectors, row.link));
    const auto size = ole_size(source, 0);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, row.size) << row.fat_sectors << " FAT sectors, " << row.difat_sectors << " DIFAT sectors";
  }
}

}  // namespace
