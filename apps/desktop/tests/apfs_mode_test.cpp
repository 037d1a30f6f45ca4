#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "../../../libs/fs_apfs/tests/apfs_image.hpp"
#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"
#include "data_recovery/testing/sources.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
using app::ExtractArgs;
using app::ScanArgs;
namespace drt = data_recovery::testing;
using test::TempDir;

const std::filesystem::path kImages = std::filesystem::path(DR_SOURCE_DIR) / "fixtures/images";
const std::string kGenerated = (kImages / "apfs_container.img").string();
const std::string kMkapfs = (kImages / "apfs_mkapfs.img").string();

constexpr const char* kGeneratedReport =
    "APFS Container Superblock\n"
    "block_size: 4096\n"
    "block_count: 64\n"
    "checksum_status: OK (Fletcher64 Match)\n"
    "spaceman_oid: 1005\n"
    "omap_oid: 1010\n"
    "reaper_oid: 1015\n"
    "max_file_systems: 100\n"
    "entries_read: 12";
constexpr const char* kGeneratedListing =
    "/Backups\tDirectory\tAllocated\tsize=-\tid=1016\n"
    "/Backups/2023.zip\tFile\tAllocated\tsize=1048576\tid=1017\n"
    "/Documents\tDirectory\tAllocated\tsize=-\tid=16\n"
    "/Documents/notes.txt\tFile\tAllocated\tsize=88\tid=21\n"
    "/Documents/report.pdf\tFile\tAllocated\tsize=52311\tid=20\n"
    "/empty.dat\tFile\tAllocated\tsize=0\tid=1018\n"
    "/Photos\tDirectory\tAllocated\tsize=-\tid=17\n"
    "/Photos/2024\tDirectory\tAllocated\tsize=-\tid=23\n"
    "/Photos/2024/sunset.png\tFile\tAllocated\tsize=77123\tid=24\n"
    "/Photos/beach.jpg\tFile\tAllocated\tsize=204800\tid=22\n"
    "/readme.txt\tFile\tAllocated\tsize=1234\tid=18\n"
    "/\xE4\xB8\xAD\xE6\x96\x87\xE6\xAA\x94\xE5\x90\x8D.txt\tFile\tAllocated\tsize=42\tid=1019\n";

// The first number after `label` in a peer tool's stored output.
std::string peer_value(const std::string& file, const std::string& label) {
  const std::string text = test::read_text(kImages / file);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(label + R"(\s*:\s*([0-9]+))"))) return "missing " + label;
  return m[1];
}

TEST(ApfsMode, ReportAndListingOfGeneratedContainer) {
  const auto result = app::run_recovery_scan(ScanArgs{kGenerated, "apfs", 0, 100});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->report, kGeneratedReport);
  EXPECT_EQ(result->vfs, kGeneratedListing);

  // The same container behind a 1 MiB prefix, scanned at that offset, reads the same.
  TempDir dir;
  std::vector<std::uint8_t> prefixed(1 << 20, 0x5A);
  const auto image = test::read_file(kGenerated);
  prefixed.insert(prefixed.end(), image.begin(), image.end());
  test::write_file(dir.path() / "prefixed.img", prefixed);
  const auto moved = app::run_recovery_scan(ScanArgs{dir / "prefixed.img", "apfs", 1 << 20, 0});
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(moved->report, kGeneratedReport);
  EXPECT_EQ(moved->vfs, kGeneratedListing);
}

TEST(ApfsMode, ReportOfMkapfsContainerAgreesWithPeers) {
  const auto result = app::run_recovery_scan(ScanArgs{kMkapfs, "apfs", 0, 100});
  ASSERT_TRUE(result.has_value()) << result.error();
  // mkapfs's space manager and reaper are the virtual objects 1024 and 1025, its
  // object map sits at block 20000, and a 128 MiB container holds one volume.
  // Its volume superblock is a real one, not in the inspector's layout, so no
  // entries are read and the listing is empty.
  EXPECT_EQ(result->report,
            "APFS Container Superblock\n"
            "block_size: 4096\n"
            "block_count: 32768\n"
            "checksum_status: OK (Fletcher64 Match)\n"
            "spaceman_oid: 1024\n"
            "omap_oid: 20000\n"
            "reaper_oid: 1025\n"
            "max_file_systems: 1\n"
            "entries_read: 0");
  EXPECT_EQ(result->vfs, "");
  // What the peers saw of the whole container.
  EXPECT_NE(result->report.find("block_size: " + peer_value("apfs_mkapfs.pstat.txt", "Block Size")), std::string::npos);
  EXPECT_NE(result->report.find("block_count: " + peer_value("apfs_mkapfs.pstat.txt", "Number of Blocks")),
            std::string::npos);
  EXPECT_NE(result->report.find("max_file_systems: " + peer_value("apfs_mkapfs.fsapfsinfo.txt", "Number of volumes")),
            std::string::npos);
  EXPECT_EQ(peer_value("apfs_mkapfs.apfsck.txt", "exit status"), "0");
}

TEST(ApfsMode, DamagedOrMisplacedSuperblockGivesNoReport) {
  auto image = test::read_file(kGenerated);
  const std::uint64_t stored = *core::ByteView(image).u64(0);
  image[300] ^= 0x04;
  const std::uint64_t computed = fs_apfs::fletcher64(std::span<const std::uint8_t>(image).first(4096));
  const std::string mismatch =
      fmt::format("Fletcher64 checksum mismatch: expected {:#018x}, got {:#018x} (container superblock at byte 0)",
                  stored, computed);

  TempDir dir;
  test::write_file(dir.path() / "flipped.img", image);
  const auto result = app::run_recovery_scan(ScanArgs{dir / "flipped.img", "apfs", 0, 100});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), mismatch);

  // At an offset where no container begins (the first volume superblock, whose
  // u32 at 36 is its index 0) the block-size check answers first.
  const auto misplaced = app::run_recovery_scan(ScanArgs{kGenerated, "apfs", 8 * 4096, 100});
  ASSERT_FALSE(misplaced.has_value());
  EXPECT_EQ(misplaced.error(), "Invalid APFS block size: 0 (container superblock at byte 32768)");
  // A source too short for the first read.
  const auto beyond = app::scan_apfs(core::MemoryBlockSource(std::vector<std::uint8_t>(4000, 0)), 0);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().rfind("Read error: ", 0), 0u) << beyond.error();
}

TEST(ApfsMode, ExtractionIsRefusedAndWritesNothing) {
  const auto before = test::read_file(kGenerated);
  const auto mtime = test::mtime_ns(kGenerated);
  TempDir out;
  for (const std::string id : {"16", "18", "", "abc"}) {
    const auto result = app::run_recovery_extract(ExtractArgs{kGenerated, "apfs", 0, id, out / "recovered.bin"});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "目前僅支援 APFS Superblock 與校驗碼驗證，檔案提取功能尚未實作。");
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
  EXPECT_EQ(test::read_file(kGenerated), before);
  EXPECT_EQ(test::mtime_ns(kGenerated), mtime);

  const auto missing = app::run_recovery_extract(ExtractArgs{out / "none.img", "apfs", 0, "16", out / "r.bin"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "找不到指定的來源映像檔：" + (out / "none.img"));
}

// A volume superblock or B-tree node that cannot be read or verified is a
// damaged place at its byte position; the other volumes and nodes are listed.
// The generated container: volumes at blocks 8 and 24, their roots at 9 and
// 25, index nodes whose children are blocks 10, 11 and 26, 27.
TEST(ApfsMode, DamagedNodesAndVolumesAreNamed) {
  const auto clean_bytes = test::read_file(kGenerated);
  const std::string io = "Read error: " + core::ReadError::io(EIO).display();
  const auto block = [](std::uint64_t n) { return n * 4096; };
  struct Row {
    std::string label;
    std::vector<std::uint64_t> unreadable;    // blocks
    std::vector<std::uint64_t> flipped;       // blocks with one byte changed
    std::vector<core::DamageEntry> expected;  // an empty error is checked by its start only
  };
  const std::vector<Row> rows{
      {"child_node", {10}, {}, {{block(10), "B-tree node (block 10)", io}}},
      {"root_node", {25}, {}, {{block(25), "B-tree node (block 25)", io}}},
      {"volume_superblock", {}, {24}, {{block(24), "volume superblock (block 24)", ""}}},
      {"one_place_per_volume",
       {11},
       {24},
       {{block(11), "B-tree node (block 11)", io}, {block(24), "volume superblock (block 24)", ""}}},
  };
  // A listing line's name, kind and id: an entry whose parent was lost is
  // listed under the orphans, and one whose size record was lost with size 0.
  const auto entry_of = [](const std::string& line) {
    const auto tab = line.find('\t');
    const auto name = line.substr(line.rfind('/', tab), tab - line.rfind('/', tab));
    const auto kind = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
    return name + " " + kind + " " + line.substr(line.rfind('\t') + 1);
  };
  const std::set<std::string> clean_lines = [&] {
    std::set<std::string> out;
    std::istringstream in(kGeneratedListing);
    for (std::string l; std::getline(in, l);) out.insert(entry_of(l));
    return out;
  }();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto bytes = clean_bytes;
    for (const auto b : row.flipped) bytes[block(b) + 200] ^= 0xFF;
    drt::ScriptedSource source(bytes);
    for (const auto b : row.unreadable) source.fail_ranges.push_back({block(b) + 8, block(b) + 9});
    const auto result = app::scan_apfs(source, 0);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->damage.size(), row.expected.size()) << result->report;
    std::string tail = fmt::format("\ndamaged_places: {}", row.expected.size());
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      const auto& got = result->damage[i];
      EXPECT_EQ(got.position, row.expected[i].position);
      EXPECT_EQ(got.what, row.expected[i].what);
      if (row.expected[i].error.empty()) {
        EXPECT_TRUE(got.error.starts_with("Fletcher64 checksum mismatch: ")) << got.error;
      } else {
        EXPECT_EQ(got.error, row.expected[i].error);
      }
      tail += fmt::format("\ndamaged_place: {} at byte {}: {}", got.what, got.position, got.error);
    }
    // Fewer entries, every one of them as on the clean container.
    std::istringstream in(result->vfs);
    std::size_t listed = 0;
    for (std::string l; std::getline(in, l); ++listed) EXPECT_TRUE(clean_lines.contains(entry_of(l))) << l;
    EXPECT_LT(listed, clean_lines.size());
    EXPECT_GT(listed, 0u);
    EXPECT_TRUE(result->report.ends_with(fmt::format("\nentries_read: {}{}", listed, tail))) << result->report;
  }
}

// One chain of directories as deep as 30 leaves of 4 KiB hold, each naming the
// previous one as parent: every line carries its full path, the chain's names
// again and again, in parent-first order.
TEST(ApfsMode, DeepChainListsEveryFullPath) {
  constexpr std::uint32_t kBlock = 4096;
  constexpr std::size_t kBlocks = 33;
  constexpr std::size_t kPerLeaf = (kBlock - 56) / (8 + 15 + 20);
  apfs_test::Image image(kBlock, kBlocks);
  std::uint64_t id = 16;
  std::vector<apfs_test::Record> leaves;
  for (std::uint64_t b = 3; b < kBlocks; ++b) {
    std::vector<apfs_test::Record> records;
    for (std::size_t i = 0; i < kPerLeaf; ++i, ++id) {
      const std::string name = id % 2 == 0 ? "d" : "e";
      records.push_back(apfs_test::dir_record(id == 16 ? 1 : id - 1, name, id, true));
    }
    image.node(b, true, records);
    leaves.push_back(apfs_test::child(b));
  }
  image.volume(1, 2);
  image.node(2, false, leaves);
  image.container({1});
  const core::MemoryBlockSource source(image.bytes());
  const auto result = app::scan_apfs(source, 0);
  ASSERT_TRUE(result) << result.error();

  const std::size_t depth = id - 16;
  ASSERT_GT(depth, 2'500u);
  std::string expected;
  std::string path;
  for (std::uint64_t at = 16; at < id; ++at) {
    path += at % 2 == 0 ? "/d" : "/e";
    expected += fmt::format("{}\tDirectory\tAllocated\tsize=-\tid={}\n", path, at);
  }
  EXPECT_TRUE(result->vfs == expected) << "listing of " << result->vfs.size() << " bytes, expected " << expected.size();
  EXPECT_TRUE(result->report.ends_with(fmt::format("\nentries_read: {}", depth))) << result->report;
}

}  // namespace
