// Scans of volumes whose metadata lies partly on unreadable sectors: the
// records, directories and nodes there become damaged places with the
// unreadable ranges, and the scan lists everything else.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/testing/sources.hpp"

namespace {

using namespace data_recovery;

std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/images/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t le(const std::vector<std::uint8_t>& b, std::size_t at, std::size_t width) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// Scans `bytes` in `mode` with `bad` failing, through the commands' stack.
app::ScanResult scan_with_bad(const std::vector<std::uint8_t>& bytes, const std::string& mode, core::ByteInterval bad) {
  data_recovery::testing::ScriptedSource medium(bytes);
  medium.fail_ranges.push_back({bad.begin, bad.end});
  core::BadSectorMap map;
  const core::ResilientSource source(medium, map);
  auto result = mode == "ntfs" ? app::scan_ntfs(source, 0, 100) : app::scan_exfat(source, 0);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  EXPECT_EQ(map.bad_ranges(), std::vector<core::ByteInterval>{bad});
  return result ? *result : app::ScanResult{};
}

TEST(UnreadableMetadata, RecordsAndDirectoriesOnBadSectorsAreDamagedPlaces) {
  // NTFS: the MFT starts at 16,384 with records of 1,024 bytes; record 10 is
  // $UpCase, and record 99 lies in the unused end of the MFT, where a slot
  // that reads as zeros would otherwise pass for one never written.
  const auto ntfs = fixture_bytes("ntfs_volume_extract.bin");
  ASSERT_FALSE(ntfs.empty());
  const auto clean_ntfs = app::scan_ntfs(core::MemoryBlockSource(ntfs), 0, 100);
  ASSERT_TRUE(clean_ntfs.has_value());
  // exFAT: the root directory's first cluster, from the boot sector.
  const auto exfat = fixture_bytes("exfat_image.img");
  ASSERT_FALSE(exfat.empty());
  const std::uint64_t sector = std::uint64_t{1} << exfat[108];
  const std::uint64_t cluster = sector << exfat[109];
  const std::uint64_t root = le(exfat, 96, 4);
  const std::uint64_t root_at = le(exfat, 88, 4) * sector + (root - 2) * cluster;
  const auto clean_exfat = app::scan_exfat(core::MemoryBlockSource(exfat), 0);
  ASSERT_TRUE(clean_exfat.has_value());

  struct Case {
    std::string name;
    const std::vector<std::uint8_t>* bytes;
    std::string mode;
    core::ByteInterval bad;
    core::DamageEntry place;
    std::size_t clean_lines;
  };
  const auto lines = [](const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const std::vector<Case> cases{
      {"an NTFS record",
       &ntfs,
       "ntfs",
       {26'624, 27'648},
       {26'624, "MFT record 10", "unreadable sectors at bytes 26624-27648"},
       lines(clean_ntfs->vfs)},
      {"half an NTFS record in the unused end",
       &ntfs,
       "ntfs",
       {117'760, 118'272},
       {117'760, "MFT record 99", "unreadable sectors at bytes 117760-118272"},
       lines(clean_ntfs->vfs)},
      {"the exFAT root directory",
       &exfat,
       "exfat",
       {root_at, root_at + 512},
       {root_at, "cluster " + std::to_string(root),
        "unreadable sectors at bytes " + std::to_string(root_at) + "-" + std::to_string(root_at + 512)},
       lines(clean_exfat->vfs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = scan_with_bad(*c.bytes, c.mode, c.bad);
    ASSERT_EQ(result.damage.size(), 1U);
    EXPECT_EQ(result.damage[0], c.place);
    EXPECT_NE(result.report.find("damaged_places: 1"), std::string::npos) << result.report;
    // Nothing more is listed than on the clean volume; a record is at most missing.
    EXPECT_LE(lines(result.vfs), c.clean_lines);
  }
}

}  // namespace
