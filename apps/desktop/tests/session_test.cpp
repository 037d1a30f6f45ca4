// The scans kept between commands: a bulk recovery or an extraction after a
// scan of the same unchanged source uses that scan instead of reading the
// volume again, gives what it would give without it, and a source changed
// since is scanned again.

#include "data_recovery/app/session.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/export.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/testing/fault_fs.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
namespace fs = std::filesystem;

const std::string kImages = std::string(DR_SOURCE_DIR) + "/fixtures/images/";

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Listed {
  std::string path;
  std::uint64_t size = 0;
  std::string id;
};

// The listing's files that hold bytes, in listing order.
std::vector<Listed> listed_files(const std::string& listing) {
  std::vector<Listed> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> columns;
    std::istringstream cols(line);
    for (std::string c; std::getline(cols, c, '\t');) columns.push_back(c);
    if (columns.size() < 5 || columns[1] != "File" || columns[3] == "size=-" || columns[3] == "size=0") continue;
    out.push_back({columns[0], std::stoull(columns[3].substr(5)), columns[4].substr(3)});
  }
  return out;
}

// The bytes of the source read through the mount since `from` log lines.
std::uint64_t bytes_read(const data_recovery::testing::FaultMount& mount, std::size_t from) {
  const auto lines = mount.log_lines();
  std::uint64_t total = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    in >> offset >> length;
    total += length;
  }
  return total;
}

app::ExportArgs export_of(const std::string& source, const std::string& mode, std::uint64_t id,
                          const std::string& out) {
  app::ExportArgs args;
  args.file_path = source;
  args.mode = mode;
  args.states = app::ExportStates::All;
  args.ids = {id};
  args.output_dir = out;
  fs::create_directories(out);
  return args;
}

struct ReadCase {
  std::string name;
  std::string image;
  std::string mode;
  // What finding a file's bytes may read besides them: its MFT record and
  // attribute list, the FAT sectors of its chain, and the few bytes opening
  // the source reads to tell an image format.
  std::uint64_t metadata;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ExportAfterScan : public ::testing::TestWithParam<ReadCase> {};

// The kept scan gives the selection, so the run reads the selected file and
// what locates it, far less than a run that reads the volume first; both
// write the same bytes.
TEST_P(ExportAfterScan, ReadsOnlyTheSelectedFileAndItsMetadata) {
  const ReadCase& c = GetParam();
  if (const auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  auto mount = data_recovery::testing::FaultMount::mount({kImages + c.image, {}, 0, true});
  ASSERT_TRUE(mount) << mount.error();
  const std::string source = (*mount)->file().string();
  app::forget_kept_sessions();

  auto scan = app::run_recovery_scan(app::ScanArgs{source, c.mode, 0, app::kWholeMft});
  ASSERT_TRUE(scan) << scan.error();
  // The largest file that is not one the file system keeps for itself.
  std::optional<Listed> largest;
  for (const auto& f : listed_files(scan->vfs)) {
    if (f.path.find('$') == std::string::npos && (!largest || f.size > largest->size)) largest = f;
  }
  ASSERT_TRUE(largest);
  const Listed& file = *largest;
  const std::uint64_t id = std::stoull(file.id);

  const test::TempDir out;
  std::set<std::string> phases;
  const core::JobContext job([&](const core::JobProgress& p) { phases.insert(std::string(p.phase)); });
  std::size_t from = (*mount)->log_lines().size();
  auto kept = app::run_recovery_export(export_of(source, c.mode, id, out / "kept"), job);
  ASSERT_TRUE(kept) << kept.error();
  const std::uint64_t kept_read = bytes_read(**mount, from);
  EXPECT_EQ(kept->totals.selected, 1U);
  EXPECT_EQ(kept->totals.complete, 1U);
  EXPECT_EQ(phases.count(c.mode), 0U) << "the volume was read again";
  EXPECT_GE(kept_read, file.size);
  EXPECT_LE(kept_read, file.size + c.metadata) << file.path;

  // Without the kept scan the run reads the volume first.
  app::forget_kept_sessions();
  from = (*mount)->log_lines().size();
  auto cold = app::run_recovery_export(export_of(source, c.mode, id, out / "cold"), job);
  ASSERT_TRUE(cold) << cold.error();
  const std::uint64_t cold_read = bytes_read(**mount, from);
  EXPECT_GT(cold_read, kept_read);
  std::printf("%s: file %llu bytes, after a scan %llu read, without one %llu\n", c.name.c_str(),
              static_cast<unsigned long long>(file.size), static_cast<unsigned long long>(kept_read),
              static_cast<unsigned long long>(cold_read));
  EXPECT_EQ(bytes_of(kept->report_csv).substr(bytes_of(kept->report_csv).find('\n')),
            bytes_of(cold->report_csv).substr(bytes_of(cold->report_csv).find('\n')));
}

INSTANTIATE_TEST_SUITE_P(Modes, ExportAfterScan,
                         ::testing::Values(ReadCase{"ntfs", "ntfs_4k.img", "ntfs", 16384},
                                           ReadCase{"exfat", "exfat_image.img", "exfat", 4096 + 512},
                                           ReadCase{"carver", "damaged_disk.bin", "carver", 512}),
                         [](const auto& info) { return info.param.name; });

// Every file extracted after a scan, through the kept boot sector and MFT
// layout or the kept entry places, is the file extracted without one.
TEST(ExtractAfterScan, EveryFileEqualsTheExtractionWithoutAScan) {
  for (const auto& [image, mode] : std::vector<std::pair<std::string, std::string>>{
           {"ntfs_4k.img", "ntfs"}, {"ntfs_fragmented.img", "ntfs"}, {"exfat_deleted.img", "exfat"}}) {
    SCOPED_TRACE(image);
    const test::TempDir dir;
    const std::string source = kImages + image;
    app::forget_kept_sessions();
    auto scan = app::run_recovery_scan(app::ScanArgs{source, mode, 0, app::kWholeMft});
    ASSERT_TRUE(scan) << scan.error();
    const auto files = listed_files(scan->vfs);
    ASSERT_FALSE(files.empty());
    std::vector<std::string> kept;
    for (const auto& f : files) {
      auto answer = app::run_recovery_extract(app::ExtractArgs{source, mode, 0, f.id, dir / ("k" + f.id)});
      kept.push_back(answer ? bytes_of(dir / ("k" + f.id)) : "error: " + answer.error());
    }
    app::forget_kept_sessions();
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      auto answer = app::run_recovery_extract(app::ExtractArgs{source, mode, 0, f.id, dir / ("c" + f.id)});
      EXPECT_EQ(kept[i], answer ? bytes_of(dir / ("c" + f.id)) : "error: " + answer.error()) << f.path;
    }
  }
}

// A file written since the scan has another identity: the run scans it again
// and recovers what it holds now, not what the kept scan listed.
TEST(ExportAfterScan, ASourceChangedSinceIsScannedAgain) {
  const test::TempDir dir;
  fs::create_directory(dir / "source");
  const fs::path copy = dir / "source/disk.img";
  fs::copy_file(kImages + "ntfs_4k.img", copy);
  constexpr std::uint64_t kLarge = 68;  // data/nested/large.bin
  app::forget_kept_sessions();
  ASSERT_TRUE(app::run_recovery_scan(app::ScanArgs{copy.string(), "ntfs", 0, app::kWholeMft}));

  std::set<std::string> phases;
  const core::JobContext job([&](const core::JobProgress& p) { phases.insert(std::string(p.phase)); });
  auto before = app::run_recovery_export(export_of(copy.string(), "ntfs", kLarge, dir / "before"), job);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->totals.complete, 1U);
  EXPECT_EQ(phases.count("ntfs"), 0U);

  // The file's MFT record is wiped: the volume no longer lists it.
  std::uint64_t at = 0;
  {
    auto opened = core::FileBlockSource::open(copy);
    ASSERT_TRUE(opened);
    const auto boot = fs_ntfs::read_boot_sector(*opened, 0);
    ASSERT_TRUE(boot);
    at = *boot->mft_offset() + kLarge * *boot->file_record_size();
  }
  {
    std::fstream io(copy, std::ios::in | std::ios::out | std::ios::binary);
    std::string signature(4, '\0');
    io.seekg(static_cast<std::streamoff>(at));
    io.read(signature.data(), 4);
    ASSERT_EQ(signature, "FILE");
    io.seekp(static_cast<std::streamoff>(at));
    const std::string zeros(1024, '\0');
    io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  }
  phases.clear();
  auto after = app::run_recovery_export(export_of(copy.string(), "ntfs", kLarge, dir / "after"), job);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(phases.count("ntfs"), 1U);
  EXPECT_EQ(after->totals.selected, 0U);
  EXPECT_FALSE(fs::exists(dir / "after/live"));
}

// Few scans are kept: the oldest goes once more are made, the latest stays.
TEST(KeptSessions, TheOldestIsDroppedPastTheBound) {
  const test::TempDir dir;
  app::forget_kept_sessions();
  std::vector<std::string> copies;
  for (std::size_t i = 0; i <= app::kMostKeptSessions; ++i) {
    copies.push_back(dir / ("disk" + std::to_string(i) + ".img"));
    fs::copy_file(kImages + "exfat_image.img", copies.back());
    ASSERT_TRUE(app::run_recovery_scan(app::ScanArgs{copies.back(), "exfat", 0, 0}));
  }
  EXPECT_EQ(app::kept_session_count(), app::kMostKeptSessions);
  const auto kept = [](const std::string& path) {
    core::BadSectorMap map;
    const core::JobContext job;
    auto stack = app::SourceStack::open(path, job, map);
    return stack && app::kept_session(**stack, "exfat", 0) != nullptr;
  };
  EXPECT_FALSE(kept(copies.front()));
  EXPECT_TRUE(kept(copies[1]));
  EXPECT_TRUE(kept(copies.back()));
  // Another mode or offset of the same source is another scan.
  core::BadSectorMap map;
  const core::JobContext job;
  auto stack = app::SourceStack::open(copies.back(), job, map);
  ASSERT_TRUE(stack);
  EXPECT_EQ(app::kept_session(**stack, "ntfs", 0), nullptr);
  EXPECT_EQ(app::kept_session(**stack, "exfat", 512), nullptr);
  app::forget_kept_sessions();
}

}  // namespace
