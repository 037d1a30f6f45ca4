// Bulk recovery on the real fixtures: what it writes equals what sleuthkit's
// tsk_recover -e writes, plus what that tool loses (named streams, same names
// in one folder, unsafe names); the report is true after a stop and after a
// second run into the same directory.

#include "data_recovery/app/export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/fault_fs.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using data_recovery::app::ExportArgs;
using data_recovery::app::ExportStates;
using data_recovery::app::run_recovery_export;
using data_recovery::test::TempDir;
using json = nlohmann::json;

namespace {

const std::string kImages = DR_SOURCE_DIR "/fixtures/images/";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string sha_of(const fs::path& path) {
  const std::string bytes = read_file(path);
  return data_recovery::core::sha256_hex({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Every regular file below `root` (reports left out), relative path → digest.
std::map<std::string, std::string> files_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), root).native();
    if (relative.rfind("recovery-report", 0) == 0) continue;
    out[relative] = sha_of(entry.path());
  }
  return out;
}

json read_report(const fs::path& path) { return json::parse(read_file(path)); }

// The files a report says were written, relative path → digest.
std::map<std::string, std::string> reported_files(const json& report) {
  std::map<std::string, std::string> out;
  for (const auto& file : report["files"]) {
    if (file["status"] == "failed") continue;
    out[file["output_path"].get<std::string>()] = file["sha256"].get<std::string>();
  }
  return out;
}

ExportArgs all_of(const std::string& image, const std::string& mode, const std::string& output) {
  ExportArgs args;
  args.file_path = image;
  args.mode = mode;
  args.states = ExportStates::All;
  args.output_dir = output;
  return args;
}

struct PeerCase {
  const char* image;
  const char* mode;
  // Files tsk_recover writes that the workbench does not, each for a reason:
  // exFAT's own allocation bitmap and up-case table are no entries of its
  // tree, and tsk lists one live entry of a reused directory cluster under
  // both the deleted and the new folder.
  std::set<std::string> peer_only;
  // Deleted files whose clusters another file holds now: tsk_recover copies
  // that file's bytes, the workbench writes zeros there and lists them partial.
  std::set<std::string> partial_here = {};
};

class RecoverEverything : public ::testing::TestWithParam<PeerCase> {};

TEST_P(RecoverEverything, EqualsTskRecoverFileForFileAndTheReportIsTrue) {
  const PeerCase& row = GetParam();
  TempDir out;
  const auto started = std::chrono::system_clock::now();
  data_recovery::core::JobContext job;
  auto summary = run_recovery_export(all_of(kImages + row.image + ".img", row.mode, out.path()), job);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->totals.failed, 0U);
  EXPECT_FALSE(summary->totals.cancelled);

  // Every file tsk_recover writes is there, live or deleted, with its bytes.
  const auto written = files_below(out.path());
  const json report = read_report(summary->report_json);
  std::set<std::string> partial;
  for (const auto& file : report["files"]) {
    if (file["status"] == "partial") partial.insert(file["output_path"].get<std::string>());
  }
  EXPECT_EQ(partial.size(), row.partial_here.size());
  std::ifstream peer(kImages + row.image + ".tsk_recover.sha256");
  std::size_t compared = 0;
  for (std::string line; std::getline(peer, line);) {
    const std::string sha = line.substr(0, 64);
    const std::string path = line.substr(66);
    if (row.peer_only.contains(path)) continue;
    if (row.partial_here.contains(path)) {
      ASSERT_TRUE(partial.contains("deleted/" + path)) << path;
      continue;
    }
    const auto live = written.find("live/" + path);
    const auto deleted = written.find("deleted/" + path);
    ASSERT_TRUE(live != written.end() || deleted != written.end()) << path;
    EXPECT_EQ((live != written.end() ? live : deleted)->second, sha) << path;
    ++compared;
  }
  EXPECT_GT(compared, 15U);

  // The report names exactly the files on disk, with their digests, and its
  // totals add up.
  EXPECT_EQ(reported_files(report), written);
  EXPECT_EQ(report["totals"]["complete"].get<std::uint64_t>() + report["totals"]["partial"].get<std::uint64_t>(),
            written.size());
  EXPECT_TRUE(report["totals"]["finished"].get<bool>());
  std::ifstream csv(summary->report_csv);
  std::size_t lines = 0;
  for (std::string line; std::getline(csv, line);) ++lines;
  EXPECT_EQ(lines, report["files"].size() + 2) << "header, one line per file, totals";

  // Modification times come from the file system, not from the run.
  for (const auto& [relative, sha] : written) {
    struct stat info {};
    ASSERT_EQ(::stat((out.path() / relative).c_str(), &info), 0);
    EXPECT_LT(std::chrono::system_clock::from_time_t(info.st_mtim.tv_sec), started - std::chrono::seconds(2))
        << relative;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, RecoverEverything,
    ::testing::Values(
        PeerCase{"ntfs_volume", "ntfs", {}},
        PeerCase{"exfat_image", "exfat", {"$ALLOC_BITMAP", "$UPCASE_TABLE"}, {"frag/pad4.bin", "frag/pad6.bin"}},
        PeerCase{"exfat_deleted", "exfat", {"$ALLOC_BITMAP", "$UPCASE_TABLE", "homes/old_home/note.txt"}}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(RecoverNtfs, NamedStreamsSitBesideTheirFile) {
  TempDir out;
  data_recovery::core::JobContext job;
  ExportArgs args = all_of(kImages + "ntfs_volume.img", "ntfs", out.path());
  args.path = "/Documents";  // the volume root "/." may be left out
  auto summary = run_recovery_export(args, job);
  ASSERT_TRUE(summary) << summary.error();
  // icat's digests of the file's three streams.
  const std::map<std::string, std::string> expected{
      {"with-stream.txt", "b645f12e851607fc6fa4843df3ae7bb99ffc9269a395f8c8aaa1c7f13db358a7"},
      {"with-stream.txt:extra", "480c2336b410f1ad5f8bf1b28944490255804b65350c527787e74ebdd511e3a4"},
      {"with-stream.txt:Zone.Identifier", "2b01ab8871ab8fa7d2f32c390a866fbb60aa06eff495a9cb81f1b0cf8b282832"},
  };
  for (const auto& [name, sha] : expected) EXPECT_EQ(sha_of(out.path() / "live/Documents" / name), sha) << name;
  // Nothing outside the folder was taken.
  for (const auto& [relative, sha] : files_below(out.path())) {
    EXPECT_TRUE(relative.rfind("live/Documents/", 0) == 0 || relative.rfind("deleted/Documents/", 0) == 0) << relative;
  }
}

// A copy of the exFAT fixture in which the deleted pads/pad02.bin is renamed
// pad01.bin, beside the live pad01.bin, and the deleted pad04.bin gets a line
// feed and a slash in its name.
TEST(RecoverExfat, SameNamesAndUnsafeNamesAreAllKept) {
  TempDir work;
  std::string image = read_file(kImages + "exfat_deleted.img");
  const auto rename = [&](std::string_view from, std::string_view to) {
    std::string a, b;
    for (const char c : from) a += {c, '\0'};
    for (const char c : to) b += {c, '\0'};
    const auto at = image.find(a);
    ASSERT_NE(at, std::string::npos) << from;
    image.replace(at, b.size(), b);
  };
  rename("pad02.bin", "pad01.bin");
  rename("pad04.bin", "p\n/04.bin");
  fs::create_directory(work / "src");
  const std::string patched = work / "src/exfat_patched.img";
  std::ofstream(patched, std::ios::binary) << image;
  fs::create_directory(work / "out");

  data_recovery::core::JobContext job;
  ExportArgs args = all_of(patched, "exfat", work / "out");
  args.path = "/pads";
  auto summary = run_recovery_export(args, job);
  ASSERT_TRUE(summary) << summary.error();
  const auto written = files_below(work / "out");
  std::map<std::string, std::string> peer;  // tsk_recover's digests of the unpatched image
  std::ifstream digests(kImages + "exfat_deleted.tsk_recover.sha256");
  for (std::string line; std::getline(digests, line);) peer[line.substr(66)] = line.substr(0, 64);
  ASSERT_TRUE(written.contains("live/pads/pad01.bin"));
  ASSERT_TRUE(written.contains("deleted/pads/pad01.bin"));
  EXPECT_EQ(written.at("live/pads/pad01.bin"), peer.at("pads/pad01.bin"));
  EXPECT_EQ(written.at("deleted/pads/pad01.bin"), peer.at("pads/pad02.bin"));
  ASSERT_TRUE(written.contains("deleted/pads/p__04.bin")) << written.size();
  EXPECT_EQ(written.at("deleted/pads/p__04.bin"), peer.at("pads/pad04.bin"));

  // The report keeps the original name and says what was changed.
  const json report = read_report(summary->report_json);
  bool noted = false;
  for (const auto& file : report["files"]) {
    if (file["original_path"] != "/pads/p\n/04.bin") continue;
    EXPECT_EQ(file["output_path"], "deleted/pads/p__04.bin");
    EXPECT_EQ(file["note"], "unsafe characters in the name replaced");
    noted = true;
  }
  EXPECT_TRUE(noted) << report.dump(1);
}

// A carved file found by its footer alone is written whole and its report
// row says that its structure was not checked; a walked one has no note.
TEST(RecoverCarved, FilesFoundByTheirFooterAloneAreNotedUnvalidated) {
  TempDir work;
  const std::string ps = read_file(DR_SOURCE_DIR "/fixtures/carver_formats/notes.ps");
  const std::string eps = read_file(DR_SOURCE_DIR "/fixtures/carver_formats/figure_dos.eps");
  ASSERT_FALSE(ps.empty() || eps.empty());
  std::string bytes(300'000, '\0');
  bytes.replace(4'096, ps.size(), ps);
  bytes.replace(150'001, eps.size(), eps);
  fs::create_directory(work / "src");
  const std::string image = work / "src/footers.img";
  std::ofstream(image, std::ios::binary) << bytes;
  fs::create_directory(work / "out");

  data_recovery::core::JobContext job;
  auto summary = run_recovery_export(all_of(image, "carver", work / "out"), job);
  ASSERT_TRUE(summary) << summary.error();
  const json report = read_report(summary->report_json);
  ASSERT_EQ(report["files"].size(), 2U) << report.dump(1);
  for (const auto& file : report["files"]) {
    EXPECT_EQ(file["status"], "complete") << file.dump();
    if (file["source_id"] == 4096) {
      EXPECT_EQ(file["note"], "carved to its footer; its structure was not checked") << file.dump();
    } else {
      EXPECT_EQ(file.value("note", json()), json()) << file.dump();
    }
  }
}

TEST(RecoverTwice, SecondRunOverwritesNothingAndKeepsItsOwnReport) {
  TempDir out;
  data_recovery::core::JobContext job;
  const ExportArgs args = all_of(kImages + "exfat_deleted.img", "exfat", out.path());
  auto first = run_recovery_export(args, job);
  ASSERT_TRUE(first) << first.error();
  // The first run's files and reports, byte for byte and by time.
  std::map<std::string, std::pair<std::string, std::int64_t>> before;
  for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
    if (!entry.is_regular_file()) continue;
    struct stat info {};
    ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
    before[entry.path().native()] = {read_file(entry.path()),
                                     info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec};
  }
  auto second = run_recovery_export(args, job);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->report_json, out / "recovery-report-2.json");
  EXPECT_EQ(second->report_csv, out / "recovery-report-2.csv");
  for (const auto& [path, state] : before) {
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(read_file(path), state.first) << path;
    EXPECT_EQ(info.st_mtim.tv_sec * 1'000'000'000 + info.st_mtim.tv_nsec, state.second) << path;
  }
  // Each file of the second run has a name with its id, the same bytes, and a note.
  const json report = read_report(second->report_json);
  ASSERT_EQ(report["files"].size(), read_report(first->report_json)["files"].size());
  for (const auto& file : report["files"]) {
    const std::string output = file["output_path"];
    const std::string id = std::to_string(file["source_id"].get<std::uint64_t>());
    EXPECT_NE(output.find("~" + id), std::string::npos) << output;
    EXPECT_EQ(file["note"], "name already taken in the output, entry id added");
    EXPECT_EQ(sha_of(out.path() / output), file["sha256"].get<std::string>());
  }
}

TEST(RecoverCancelled, ReportMatchesTheFilesPresent) {
  TempDir out;
  // Stopped in the middle of the run, while a file is being written.
  data_recovery::core::JobContext* self = nullptr;
  data_recovery::core::JobContext job([&](const data_recovery::core::JobProgress& p) {
    if (p.phase == "export" && p.done > 90'000 && self != nullptr) self->request_stop();
  });
  self = &job;
  auto summary = run_recovery_export(all_of(kImages + "ntfs_volume.img", "ntfs", out.path()), job);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->totals.cancelled);
  const json report = read_report(summary->report_json);
  EXPECT_TRUE(report["totals"]["cancelled"].get<bool>());
  const auto written = files_below(out.path());
  EXPECT_FALSE(written.empty());
  EXPECT_LT(written.size(), report["totals"]["selected"].get<std::uint64_t>());
  EXPECT_EQ(reported_files(report), written);
  // No half-written file under any name, hidden ones included.
  for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
    EXPECT_EQ(entry.path().filename().native().find(".recovering-"), std::string::npos) << entry.path();
  }
}

// A volume made now with mkntfs and ntfs-3g, holding folder "d" with a
// 48 MiB file whose digest still runs when its bytes are written, between
// smaller files; two of them have names that are made safe to the same name
// ("big\x01.bin" and "big\x02.bin" both become "big_.bin"). Needs root and
// FUSE: the error says why it cannot be made.
class PendingVolume {
 public:
  static constexpr std::size_t kBigSize = std::size_t{48} << 20;

  [[nodiscard]] static std::expected<std::unique_ptr<PendingVolume>, std::string> make() {
    auto volume = std::make_unique<PendingVolume>();
    const fs::path image = volume->dir_.path() / "volume.img";
    const fs::path mount = volume->dir_.path() / "mnt";
    { std::ofstream(image).flush(); }
    fs::resize_file(image, std::uint64_t{96} << 20);
    const std::string format = "mkntfs -F -q -Q -s 512 -c 4096 '" + image.native() + "' > /dev/null 2>&1";
    if (std::system(format.c_str()) != 0) return std::unexpected("mkntfs could not make the volume");
    fs::create_directory(mount);
    const std::string attach = "ntfs-3g '" + image.native() + "' '" + mount.native() + "' > /dev/null 2>&1";
    if (std::system(attach.c_str()) != 0) return std::unexpected("ntfs-3g could not mount it (needs root and FUSE)");
    std::mt19937_64 random(19);
    const auto bytes = [&](std::size_t n) {
      std::string out(n, '\0');
      for (auto& c : out) c = static_cast<char>(random());
      return out;
    };
    fs::create_directory(mount / "d");
    const std::vector<std::pair<std::string, std::string>> files{
        {"a.bin", bytes(3000)}, {"big\x01.bin", bytes(kBigSize)}, {"big\x02.bin", bytes(5000)}, {"c.bin", bytes(7000)}};
    for (const auto& [name, content] : files) {
      std::ofstream(mount / "d" / name, std::ios::binary) << content;
      volume->digests_[name] =
          data_recovery::core::sha256_hex({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    }
    const std::string detach = "umount '" + mount.native() + "'";
    if (std::system(detach.c_str()) != 0) return std::unexpected("the volume could not be unmounted");
    volume->image_ = image;
    return volume;
  }

  [[nodiscard]] const fs::path& image() const { return image_; }
  // Name in the volume → SHA-256 of its bytes.
  [[nodiscard]] const std::map<std::string, std::string>& digests() const { return digests_; }

 private:
  TempDir dir_;
  fs::path image_;
  std::map<std::string, std::string> digests_;
};

TEST(RecoverPending, AFileNamedAfterItsDigestKeepsItsNameFromALaterFileOfTheSameName) {
  auto volume = PendingVolume::make();
  if (!volume) GTEST_SKIP() << volume.error();
  TempDir out;
  data_recovery::core::JobContext job;
  auto summary = run_recovery_export(all_of((*volume)->image().native(), "ntfs", out.path()), job);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->totals.failed, 0U);
  const json report = read_report(summary->report_json);
  const auto written = files_below(out.path());
  EXPECT_EQ(reported_files(report), written);
  // Both "big" files are there, each with its own bytes, one under the clash name.
  std::multiset<std::string> found;
  for (const auto& [path, sha] : written) {
    if (path.rfind("live/d/", 0) == 0) found.insert(sha);
  }
  std::multiset<std::string> expected;
  for (const auto& [name, sha] : (*volume)->digests()) expected.insert(sha);
  EXPECT_EQ(found, expected);
  EXPECT_TRUE(written.contains("live/d/big_.bin"));
  std::size_t renamed = 0;
  for (const auto& file : report["files"]) {
    if (file["output_path"].get<std::string>().rfind("live/d/big_~", 0) == 0) ++renamed;
  }
  EXPECT_EQ(renamed, 1U) << report.dump(1);
}

TEST(RecoverPending, AStopWhileADigestRunsLeavesAReportThatMatchesTheFiles) {
  auto volume = PendingVolume::make();
  if (!volume) GTEST_SKIP() << volume.error();
  TempDir out;
  // Stopped once the file after the large one is being written.
  data_recovery::core::JobContext* self = nullptr;
  data_recovery::core::JobContext job([&](const data_recovery::core::JobProgress& p) {
    if (p.phase == "export" && p.done > PendingVolume::kBigSize + 3000 && self != nullptr) self->request_stop();
  });
  self = &job;
  auto summary = run_recovery_export(all_of((*volume)->image().native(), "ntfs", out.path()), job);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->totals.cancelled);
  const json report = read_report(summary->report_json);
  EXPECT_TRUE(report["totals"]["cancelled"].get<bool>());
  const auto written = files_below(out.path());
  EXPECT_EQ(reported_files(report), written);
  EXPECT_TRUE(written.contains("live/d/a.bin"));
  EXPECT_FALSE(written.contains("live/d/c.bin"));
  for (const auto& entry : fs::recursive_directory_iterator(out.path())) {
    EXPECT_EQ(entry.path().filename().native().find(".recovering-"), std::string::npos) << entry.path();
  }
}

TEST(RecoverFailingMedia, FileOverAnUnreadableSectorIsListedPartialWithItsRange) {
  const std::vector<data_recovery::testing::FaultMount::Bad> bad{{250'880, 512}};
  auto mount = data_recovery::testing::FaultMount::mount({kImages + "damaged_disk.bin", bad, 0});
  if (!mount) GTEST_SKIP() << "FUSE fault injection unavailable: " << mount.error();
  TempDir out;
  data_recovery::core::JobContext job;
  auto summary = run_recovery_export(all_of((*mount)->file().string(), "carver", out.path()), job);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->totals.partial, 1U);
  const json report = read_report(summary->report_json);
  bool found = false;
  for (const auto& file : report["files"]) {
    if (file["source_id"] != 199680) {
      EXPECT_EQ(file["status"], "complete") << file.dump();
      continue;
    }
    found = true;
    EXPECT_EQ(file["status"], "partial");
    EXPECT_EQ(file["output_path"], "carved/jpg/carved_199680_141593.jpg");
    EXPECT_EQ(file["missing_ranges"], json::parse("[[51200, 51712]]"));
  }
  EXPECT_TRUE(found) << report.dump(1);
  EXPECT_NE(read_file(summary->report_csv).find(",partial,51200-51712,"), std::string::npos);
}

TEST(RecoverRefusals, NothingIsWrittenWhenTheRunCannotStart) {
  TempDir out;
  data_recovery::core::JobContext job;
  const std::string image = kImages + "ntfs_volume.img";
  struct Row {
    ExportArgs args;
    std::string expected;
  };
  const Row rows[] = {
      {all_of(out / "missing.img", "ntfs", out.path()), "找不到指定的來源映像檔：" + out / "missing.img"},
      {all_of(image, "NTFS", out.path()), "不支援的復原模式：NTFS"},
      {all_of(image, "apfs", out.path()), "目前僅支援 APFS Superblock 與校驗碼驗證，檔案提取功能尚未實作。"},
      {all_of(image, "ntfs", out / "absent"), "output parent directory does not exist: " + out / "absent"},
      {all_of(image, "exfat", out.path()), ""},  // not exFAT: the reader's error
  };
  for (const auto& row : rows) {
    const auto refused = run_recovery_export(row.args, job);
    ASSERT_FALSE(refused) << row.args.mode;
    if (!row.expected.empty()) {
      EXPECT_EQ(refused.error(), row.expected);
    }
  }
  EXPECT_TRUE(fs::is_empty(out.path()));
  // The source's own directory is refused by the safe writer.
  const auto inside = run_recovery_export(all_of(image, "ntfs", DR_SOURCE_DIR "/fixtures/images"), job);
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().find("must not be inside source directory"), std::string::npos) << inside.error();
}

TEST(SafeComponent, UnsafeNamesBecomeOneSafeComponent) {
  struct Row {
    std::string in;
    std::string out;
    bool changed;
  };
  const Row rows[] = {
      {"report.txt", "report.txt", false},
      {"a/b", "a_b", true},
      {std::string("nul\0x", 5), "nul_x", true},
      {"tab\there\n", "tab_here_", true},
      {"del\x7f", "del_", true},
      {"c1\xc2\x85!", "c1_!", true},
      {"é", "é", false},
      {".", "_.", true},
      {"..", "_..", true},
      {"", "_", true},
      {"..hidden", "..hidden", false},
      {std::string(300, 'x'), std::string(255, 'x'), true},
      // Cut back to the start of a two-byte character.
      {std::string(254, 'x') + "éé", std::string(254, 'x'), true},
  };
  for (const auto& row : rows) {
    const auto safe = data_recovery::app::safe_component(row.in);
    EXPECT_EQ(safe.name, row.out) << row.in;
    EXPECT_EQ(safe.changed, row.changed) << row.in;
  }
}

TEST(ClashName, IdGoesBeforeTheExtension) {
  using data_recovery::app::clash_name;
  EXPECT_EQ(clash_name("a.txt", 81, 1), "a~81.txt");
  EXPECT_EQ(clash_name("a.txt", 81, 2), "a~81-2.txt");
  EXPECT_EQ(clash_name("archive.tar.gz", 7, 1), "archive.tar~7.gz");
  EXPECT_EQ(clash_name(".profile", 7, 1), ".profile~7");
  EXPECT_EQ(clash_name("noext", 7, 1), "noext~7");
  EXPECT_EQ(clash_name(std::string(255, 'x') + "", 123, 1).size(), 255U);
}

TEST(Times, FileSystemTimesBecomeUnixSeconds) {
  using data_recovery::app::exfat_time_to_unix;
  using data_recovery::app::ntfs_time_to_unix;
  EXPECT_EQ(ntfs_time_to_unix(116'444'736'000'000'000ULL), 0);
  EXPECT_EQ(ntfs_time_to_unix(133'000'000'000'000'000ULL), 1'655'526'400);
  EXPECT_EQ(ntfs_time_to_unix(0), std::nullopt);
  // 2024-02-29 13:45:58: year 44, month 2, day 29, 13:45, 29 two-second units.
  const std::uint64_t packed = (44ULL << 25U) | (2ULL << 21U) | (29ULL << 16U) | (13ULL << 11U) | (45ULL << 5U) | 29ULL;
  EXPECT_EQ(exfat_time_to_unix(packed), 1'709'214'358);
  EXPECT_EQ(exfat_time_to_unix((1ULL << 21U) | (1ULL << 16U)), 315'532'800);    // 1980-01-01
  EXPECT_EQ(exfat_time_to_unix(0), std::nullopt);                               // no day, no month
  EXPECT_EQ(exfat_time_to_unix((13ULL << 21U) | (1ULL << 16U)), std::nullopt);  // month 13
}

}  // namespace
