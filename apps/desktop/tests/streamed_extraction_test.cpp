// Extraction streams the file from the reader through the digest into the
// output: every fixture file comes out as the in-memory pipeline (records 0 to
// id walked, the volume walked, the source carved) reads it, and bytes read as
// zeros for unreadable sectors are named missing in the manifest.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/streamed_output.hpp"
#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/sources.hpp"
#include "first_byte_on_disk.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
namespace drt = data_recovery::testing;
using safe_writer::MissingRange;

const std::string kImages = DR_SOURCE_DIR "/fixtures/images/";

struct Line {
  std::string path, kind;
  std::string id;
};

std::vector<Line> listing(const std::string& vfs) {
  std::vector<Line> out;
  std::istringstream in(vfs);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    Line l;
    std::string status, size, id;
    std::getline(fields, l.path, '\t');
    std::getline(fields, l.kind, '\t');
    std::getline(fields, status, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, id);
    l.id = id.substr(3);
    out.push_back(l);
  }
  return out;
}

// The manifest's missing ranges, as "START-END" texts.
std::vector<std::string> manifest_missing(const std::string& manifest) {
  std::vector<std::string> out;
  std::istringstream in(manifest);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("missing_range=")) out.push_back(line.substr(14));
  }
  return out;
}

std::vector<std::string> as_texts(const std::vector<MissingRange>& ranges) {
  std::vector<std::string> out;
  for (const auto& r : ranges) out.push_back(fmt::format("{}-{}", r.offset, r.offset + r.length));
  return out;
}

struct Fixture {
  std::string image;
  std::string mode;
};

void PrintTo(const Fixture& f, std::ostream* os) { *os << f.image; }

class EveryFixtureFile : public ::testing::TestWithParam<Fixture> {};

// The in-memory pipelines walk the records 0..id, walk the volume, or carve
// the source to find the file; the command now reads it directly and streams
// it. Both must give the same bytes, the same missing ranges and the same errors.
TEST_P(EveryFixtureFile, StreamsWhatTheInMemoryPipelineReads) {
  const auto& [name, mode] = GetParam();
  const std::string image = kImages + name;
  const auto scan = app::run_recovery_scan(app::ScanArgs{image, mode, 0, 200});
  ASSERT_TRUE(scan) << scan.error();
  auto opened = core::FileBlockSource::open(image);
  ASSERT_TRUE(opened);
  const core::BlockSource& source = *opened;
  std::vector<file_carver::CarvedFile> carved;
  if (mode == "carver") {
    auto files = app::carve_whole_source(source, {});
    ASSERT_TRUE(files);
    carved = std::move(*files);
  }
  test::TempDir out;
  std::size_t files = 0;
  std::size_t partial = 0;
  for (const Line& line : listing(scan->vfs)) {
    if (line.kind != "File") continue;
    SCOPED_TRACE(fmt::format("{} {} id {}", name, line.path, line.id));
    ++files;
    // Today's answer, read whole into memory.
    std::expected<app::RecoveredData, std::string> want = std::unexpected(std::string());
    if (mode == "ntfs") want = app::extract_ntfs(source, 0, line.id);
    if (mode == "exfat") want = app::extract_exfat(source, 0, line.id);
    if (mode == "carver") {
      const auto file = std::find_if(carved.begin(), carved.end(),
                                     [&](const auto& f) { return std::to_string(f.offset) == line.id; });
      ASSERT_NE(file, carved.end());
      auto bytes = app::read_carved_bytes(source, *file);
      ASSERT_TRUE(bytes) << bytes.error();
      want = app::RecoveredData{std::move(*bytes), std::nullopt, {}, nullptr};
    }
    const std::string target = out / fmt::format("f{}", files);
    const auto got = app::run_recovery_extract(app::ExtractArgs{image, mode, 0, line.id, target});
    if (!want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), want.error());
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    const auto written = test::read_file(target);
    EXPECT_EQ(written, want->bytes);
    EXPECT_NE(got->find("SHA-256：" + core::sha256_hex(want->bytes)), std::string::npos);
    EXPECT_EQ(manifest_missing(test::read_text(target + ".manifest.txt")), as_texts(want->missing));
    if (!want->missing.empty()) ++partial;
  }
  EXPECT_GE(files, 3u);
  RecordProperty("files", static_cast<int>(files));
  RecordProperty("partial", static_cast<int>(partial));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFixtureFile,
                         ::testing::Values(Fixture{"ntfs_volume.img", "ntfs"}, Fixture{"ntfs_4k.img", "ntfs"},
                                           Fixture{"ntfs_volume_extract.bin", "ntfs"},
                                           Fixture{"ntfs_attrlist.img", "ntfs"}, Fixture{"exfat_image.img", "exfat"},
                                           Fixture{"exfat_many_dirs.img", "exfat"},
                                           Fixture{"exfat_deleted.img", "exfat"},
                                           Fixture{"damaged_disk.bin", "carver"}),
                         [](const auto& info) {
                           std::string n = info.param.image;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// Partial by the bad-sector map: the source beneath fails reads of some
// sectors, a ResilientSource delivers them as zeros and records them, and the
// streamed file names them, shifted to file offsets, as missing.
constexpr std::uint64_t kToEnd = std::numeric_limits<std::uint64_t>::max();

struct MapCase {
  std::string name;
  std::string image;
  std::string mode;
  std::string path;  // the listing path; for the carver the file's offset
  // Failing ranges, relative to the file's first byte on the disk.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fail;
  // The missing ranges expected, file-relative; a length of kToEnd runs to the file's end.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> missing;
  bool complete_headline = false;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class PartialByMap : public ::testing::TestWithParam<MapCase> {};

TEST_P(PartialByMap, NamesTheUnreadableBytesOfTheFile) {
  const MapCase& c = GetParam();
  const std::string image = kImages + c.image;
  const auto scan = app::run_recovery_scan(app::ScanArgs{image, c.mode, 0, 200});
  ASSERT_TRUE(scan) << scan.error();
  std::string id = c.path;
  for (const Line& line : listing(scan->vfs)) {
    if (line.path == c.path) id = line.id;
  }
  drt::ScriptedSource disk(test::read_file(image));
  const std::uint64_t start = test::first_byte_on_disk(disk, c.mode, std::stoull(id));
  for (const auto& [at, length] : c.fail) disk.fail_ranges.push_back({start + at, start + at + length});
  core::BadSectorMap map;
  const core::ResilientSource source(disk, map);
  core::JobContext job;
  job.set_bad_sectors(&map);

  // The whole file as it is on the undamaged image, for its size and bytes.
  test::TempDir out;
  const auto whole = app::run_recovery_extract(app::ExtractArgs{image, c.mode, 0, id, out / "whole"});
  ASSERT_TRUE(whole) << whole.error();
  const auto original = test::read_file(out / "whole");

  app::StreamedOutput output(image, out / "partial", &job);
  std::expected<std::vector<MissingRange>, std::string> known = std::vector<MissingRange>{};
  if (c.mode == "carver") {
    auto delivered = app::deliver_carved(source, {"", "", std::stoull(id), original.size(), 1.0F}, output);
    ASSERT_TRUE(delivered) << delivered.error();
  } else {
    auto located = c.mode == "ntfs" ? app::locate_ntfs(source, 0, id) : app::locate_exfat(source, 0, id);
    ASSERT_TRUE(located) << located.error();
    known = located->deliver(output);
    ASSERT_TRUE(known) << known.error();
  }
  const auto manifest = output.commit(std::nullopt, *known);
  ASSERT_TRUE(manifest) << manifest.error().display();

  std::vector<MissingRange> want;
  for (const auto& [at, length] : c.missing) {
    want.push_back({at, length == kToEnd ? original.size() - at : length});
  }
  EXPECT_EQ(manifest->missing, want);
  EXPECT_EQ(manifest->partial(), !c.complete_headline);
  // Zeros stand in the missing ranges, the file's own bytes everywhere else.
  auto expected = original;
  for (const auto& r : want) std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(r.offset), r.length, 0);
  EXPECT_EQ(test::read_file(out / "partial"), expected);
  EXPECT_NE(test::read_text(out / "partial.manifest.txt").find(c.complete_headline ? "" : "status=partial\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PartialByMap,
    ::testing::Values(
        // docs/random.bin: one run of incompressible bytes.
        MapCase{
            "ntfs_no_bad_sector_in_the_file", "ntfs_volume_extract.bin", "ntfs", "/./docs/random.bin", {}, {}, true},
        MapCase{
            "ntfs_one_sector", "ntfs_volume_extract.bin", "ntfs", "/./docs/random.bin", {{4096, 512}}, {{4096, 512}}},
        MapCase{"ntfs_first_and_a_later_sector",
                "ntfs_volume_extract.bin",
                "ntfs",
                "/./docs/random.bin",
                {{0, 512}, {8192, 1024}},
                {{0, 512}, {8192, 1024}}},
        MapCase{"ntfs_adjacent_sectors_are_one_range",
                "ntfs_volume_extract.bin",
                "ntfs",
                "/./docs/random.bin",
                {{1024, 512}, {1536, 512}},
                {{1024, 1024}}},
        // A compressed unit decoded from a bad sector is missing whole: 64 KiB,
        // or the file when it is shorter.
        MapCase{"ntfs_compressed_unit_is_missing_whole",
                "ntfs_volume_extract.bin",
                "ntfs",
                "/./packed/squeezed.txt",
                {{512, 512}},
                {{0, 65536}}},
        MapCase{"exfat_one_sector", "exfat_image.img", "exfat", "/contiguous.bin", {{512, 512}}, {{512, 512}}},
        MapCase{"exfat_fragmented_file", "exfat_image.img", "exfat", "/frag/fragmented.bin", {{0, 1024}}, {{0, 1024}}},
        MapCase{
            "carved_jpeg_last_sectors", "damaged_disk.bin", "carver", "199680", {{140800, 2048}}, {{140800, kToEnd}}}),
    [](const auto& info) { return info.param.name; });

// The output stops taking bytes when the job is stopped, and nothing is left.
TEST(StreamedOutput, AStoppedJobLeavesNothing) {
  test::TempDir dir;
  const std::string source = dir / "disk.img";
  test::write_file(source, std::vector<std::uint8_t>(4096, 7));
  test::TempDir out;
  core::JobContext job;
  {
    app::StreamedOutput output(source, out / "file", &job);
    ASSERT_TRUE(output.write(std::vector<std::uint8_t>(3000, 1)));
    job.request_stop();
    EXPECT_FALSE(output.write(std::vector<std::uint8_t>(10, 1)));
    EXPECT_FALSE(output.error());
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

TEST(StreamedOutput, MergesMissingRangesInOrder) {
  using R = MissingRange;
  EXPECT_EQ(app::StreamedOutput::merge_ranges({{100, 10}, {0, 5}}, {{5, 5}, {105, 20}, {200, 0}}),
            (std::vector<R>{{0, 10}, {100, 25}}));
}

}  // namespace
