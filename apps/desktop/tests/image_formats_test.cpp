// Every command reads an E01 set and a split raw image as the raw image they
// hold: scans in each mode, the partitions listing and bulk recovery give the
// same answers and the same files. A chunk whose checksum fails shows as an
// unreadable range, as a failing disk's sectors do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/export.hpp"
#include "data_recovery/app/partitions.hpp"
#include "data_recovery/app/router.hpp"
#include "data_recovery/core/job.hpp"
#include "temp_dir.hpp"

namespace app = data_recovery::app;
namespace core = data_recovery::core;
namespace fs = std::filesystem;
using data_recovery::test::TempDir;

namespace {

const std::string kImages = std::string(DR_SOURCE_DIR) + "/fixtures/images/";
const std::string kRaw = kImages + "exfat_image.img";
const std::string kE01 = kImages + "ewf/exfat_image.E01";

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A raw image cut into 1 MiB parts named image.001, image.002, ...
std::string split_copy(const TempDir& dir, const std::string& raw_path = kRaw) {
  const auto raw = file_bytes(raw_path);
  constexpr std::size_t kPart = 1u << 20;
  for (std::size_t at = 0, n = 1; at < raw.size(); at += kPart, ++n) {
    const std::vector<std::uint8_t> part(raw.begin() + static_cast<std::ptrdiff_t>(at),
                                         raw.begin() + static_cast<std::ptrdiff_t>(std::min(raw.size(), at + kPart)));
    data_recovery::test::write_file(dir.path() / fmt::format("image.{:03}", n), part);
  }
  return dir / "image.001";
}

// Every file under `root` by its relative path, with its bytes.
std::map<std::string, std::vector<std::uint8_t>> tree(const fs::path& root) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto name = entry.path().filename().string();
    if (name.starts_with("recovery-report")) continue;  // names the source
    files[fs::relative(entry.path(), root).string()] = file_bytes(entry.path());
  }
  return files;
}

}  // namespace

TEST(ImageFormats, ScansListingsAndRecoveryEqualTheRawImages) {
  TempDir split_dir;
  const std::vector<std::string> images{kE01, split_copy(split_dir)};

  // The exFAT image holds no file the carver finds (its only find used to be
  // the bytes FF D8 FF D9 of a byte ramp, taken for a JPEG), so the carver's
  // listings are compared on the carving fixture's split copy too.
  TempDir carver_split_dir;
  const std::string carved = kImages + "damaged_disk.bin";
  for (const auto& [mode, raw, parts] :
       {std::tuple{std::string("exfat"), kRaw, images}, std::tuple{std::string("carver"), kRaw, images},
        std::tuple{std::string("carver"), carved, std::vector<std::string>{split_copy(carver_split_dir, carved)}}}) {
    app::ScanArgs args{raw, mode};
    const auto want = app::run_recovery_scan(args);
    ASSERT_TRUE(want) << want.error();
    if (mode == "exfat" || raw == carved) {
      ASSERT_FALSE(want->vfs.empty()) << mode << " " << raw;
    }
    for (const auto& image : parts) {
      SCOPED_TRACE(mode + " " + image);
      args.file_path = image;
      const auto got = app::run_recovery_scan(args);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->vfs, want->vfs);
      EXPECT_EQ(got->report, want->report);
      EXPECT_TRUE(got->damage.empty());
    }
  }

  // The NTFS volume and the APFS container, each as its compressed E01.
  for (const auto& [raw, e01, mode] : {std::tuple{"ntfs_volume.img", "ewf/ntfs_volume.E01", "ntfs"},
                                       std::tuple{"apfs_container.img", "ewf/apfs_container.E01", "apfs"}}) {
    SCOPED_TRACE(e01);
    app::ScanArgs args{kImages + raw, mode, 0, app::kWholeMft};
    const auto want = app::run_recovery_scan(args);
    ASSERT_TRUE(want) << want.error();
    ASSERT_FALSE(want->vfs.empty());
    args.file_path = kImages + e01;
    const auto got = app::run_recovery_scan(args);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->vfs, want->vfs);
    EXPECT_EQ(got->report, want->report);
    EXPECT_TRUE(got->damage.empty());
    if (std::string(mode) != "ntfs") continue;
    // Every listed file of the volume comes out of the E01 as out of the raw image.
    std::size_t extracted = 0;
    std::istringstream lines(want->vfs);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\tFile\t") == std::string::npos || line.find("\tsize=0\t") != std::string::npos) continue;
      const std::string id = line.substr(line.rfind("\tid=") + 4);
      if (std::stoull(id) >= (std::uint64_t{1} << 48)) continue;  // a named stream: extracted with its record
      TempDir out;
      const auto from = [&](const std::string& image, const char* name) {
        const auto done = app::run_recovery_extract(app::ExtractArgs{image, mode, 0, id, out / name});
        EXPECT_TRUE(done) << id << ": " << (done ? "" : done.error());
        return file_bytes(out / name);
      };
      EXPECT_EQ(from(kImages + e01, "e01.bin"), from(kImages + raw, "raw.bin")) << id;
      ++extracted;
    }
    EXPECT_GT(extracted, 3u);
  }

  const auto want_parts = app::list_partitions_json(app::PartitionsArgs{kRaw, true, false}, {});
  ASSERT_TRUE(want_parts) << want_parts.error();
  for (const auto& image : images) {
    const auto got = app::list_partitions_json(app::PartitionsArgs{image, true, false}, {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->dump(), want_parts->dump()) << image;
  }

  const auto recover = [](const std::string& image, const TempDir& out) {
    app::ExportArgs args;
    args.file_path = image;
    args.mode = "exfat";
    args.states = app::ExportStates::All;
    args.output_dir = out.path().string();
    core::JobContext job;
    return app::run_recovery_export(args, job);
  };
  TempDir want_dir;
  const auto want = recover(kRaw, want_dir);
  ASSERT_TRUE(want) << want.error();
  ASSERT_GT(want->totals.complete, 0u);
  const auto want_files = tree(want_dir.path());
  for (const auto& image : images) {
    SCOPED_TRACE(image);
    TempDir out;
    const auto got = recover(image, out);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->totals.complete, want->totals.complete);
    EXPECT_EQ(got->totals.failed, 0u);
    EXPECT_TRUE(tree(out.path()) == want_files);
  }
}

// The corrupted chunk of the damaged set is counted as unreadable by a scan
// that reads every byte, as a failing disk's sectors are, and the set with a missing segment fails at open with the
// segment's name.
TEST(ImageFormats, DamagedSetsGiveTheUnreadableRangeOrTheOpenError) {
  app::ScanArgs args{kImages + "ewf/corrupt_chunk.E01", "carver"};
  const auto scan = app::run_recovery_scan(args);
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_NE(scan->report.find("total_bytes_scanned: 2097152\n"), std::string::npos) << scan->report;
  EXPECT_NE(scan->report.find("unreadable_bytes: 32768\nunreadable_ranges: 1"), std::string::npos) << scan->report;

  TempDir dir;
  for (const std::string n : {"1", "3", "4", "5"}) {
    fs::create_symlink(kImages + "ewf/exfat_image.E0" + n, dir.path() / ("s.E0" + n));
  }
  args.file_path = dir / "s.E01";
  args.mode = "exfat";
  const auto missing = app::run_recovery_scan(args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("EWF set {}: segment {} is missing", dir / "s.E01", dir / "s.E02"));
}

// The page's job: "run_image_verify" answers the verdicts and sends progress.
TEST(ImageFormats, VerifyRunsAsARoutedJob) {
  std::vector<nlohmann::json> events;
  app::set_job_event_sink([&](const nlohmann::json& e) { events.push_back(e); });
  const auto answer = app::route_command("run_image_verify", {{"filePath", kE01}, {"jobId", "v1"}});
  app::set_job_event_sink({});
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->ok) << answer->value.dump();
  EXPECT_EQ(answer->value["verified"], true);
  EXPECT_EQ(answer->value["container"], "EWF");
  EXPECT_EQ(answer->value["hashes"][0]["verdict"], "match");
  EXPECT_EQ(answer->value["hashes"][1]["verdict"], "match");
  EXPECT_EQ(answer->value["hashes"][2]["verdict"], "not_stored");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["phase"], "verify");
  EXPECT_EQ(events.back()["done"], 4u << 20);

  const auto damaged = app::route_command("run_image_verify", {{"filePath", kImages + "ewf/corrupt_chunk.E01"}});
  ASSERT_TRUE(damaged && damaged->ok);
  EXPECT_EQ(damaged->value["verified"], false);
  EXPECT_EQ(damaged->value["containerIntact"], false);
  EXPECT_EQ(damaged->value["checksumErrors"], nlohmann::json::parse(R"([{"begin":131072,"end":163840}])"));

  const auto absent = app::route_command("run_image_verify", {{"filePath", kImages + "ewf/none.E01"}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->ok);
  EXPECT_EQ(absent->value, "找不到指定的來源映像檔或設備：" + kImages + "ewf/none.E01");
}
