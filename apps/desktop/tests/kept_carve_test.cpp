// Recovering a carved file after a carver scan of the same source: the file is
// found in that scan's carve instead of carving the whole source again, as
// long as the source is the one that was scanned.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/testing/loop_device.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
namespace fs = std::filesystem;

const std::string kImage = std::string(DR_SOURCE_DIR) + "/fixtures/images/damaged_disk.bin";
// A JPEG of the fixture: its id (start) and size.
constexpr std::uint64_t kJpegAt = 199'680;
constexpr std::uint64_t kJpegSize = 141'593;

std::string bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites `count` bytes at `at` of the file with zeros, in place.
void zero_bytes(const fs::path& path, std::uint64_t at, std::size_t count) {
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(static_cast<std::streamoff>(at));
  const std::string zeros(count, '\0');
  io.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

struct Recovery {
  std::expected<std::string, std::string> answer;
  bool carved_whole_source = false;  // a progress event counted the source's bytes
};

Recovery recover(const std::string& source, std::uint64_t source_size, const std::string& output) {
  Recovery r;
  const core::JobContext job([&](const core::JobProgress& p) {
    if (p.total == source_size) r.carved_whole_source = true;
  });
  r.answer = app::run_recovery_extract(app::ExtractArgs{source, "carver", 0, std::to_string(kJpegAt), output}, job);
  return r;
}

TEST(KeptCarve, RecoveryAfterAScanReadsOnlyTheFileUntilTheSourceChanges) {
  const test::TempDir dir;
  // Outputs go beside the source's directory, never into it.
  fs::create_directory(dir / "source");
  const fs::path copy = fs::path(dir / "source/disk.bin");
  fs::copy_file(kImage, copy);
  const std::uint64_t size = fs::file_size(copy);
  const std::string original = bytes_of(copy);

  // Without a scan the source is carved to find the file.
  const Recovery cold = recover(copy.string(), size, dir / "cold.jpg");
  ASSERT_TRUE(cold.answer.has_value()) << cold.answer.error();
  EXPECT_TRUE(cold.carved_whole_source);

  // After a scan, only the file is read, and it is the same file.
  ASSERT_TRUE(app::run_recovery_scan(app::ScanArgs{copy.string(), "carver", 0, 100}).has_value());
  const Recovery kept = recover(copy.string(), size, dir / "kept.jpg");
  ASSERT_TRUE(kept.answer.has_value()) << kept.answer.error();
  EXPECT_FALSE(kept.carved_whole_source);
  EXPECT_EQ(bytes_of(dir / "kept.jpg"), original.substr(kJpegAt, kJpegSize));
  EXPECT_EQ(bytes_of(dir / "kept.jpg"), bytes_of(dir / "cold.jpg"));

  // A file written since the scan is carved again: the JPEG's start is gone.
  zero_bytes(copy, kJpegAt, 16);
  const Recovery changed = recover(copy.string(), size, dir / "changed.jpg");
  EXPECT_TRUE(changed.carved_whole_source);
  ASSERT_FALSE(changed.answer.has_value());
  EXPECT_EQ(changed.answer.error(), "找不到該特徵起點的彫刻檔案");
  EXPECT_FALSE(fs::exists(dir / "changed.jpg"));
}

// A device's identity does not change with its contents: a file found in a
// kept carve is checked against the carve's digest and refused, with no
// output, when the device no longer holds it.
TEST(KeptCarve, ADeviceChangedSinceTheScanIsRefused) {
  const test::TempDir dir;
  const fs::path copy = fs::path(dir / "disk.bin");
  fs::copy_file(kImage, copy);
  const data_recovery::testing::LoopDevice loop(copy);
  if (!loop.attached()) GTEST_SKIP() << loop.reason();
  const std::uint64_t size = fs::file_size(copy);
  ASSERT_TRUE(app::run_recovery_scan(app::ScanArgs{loop.device(), "carver", 0, 100}).has_value());

  // The JPEG's middle changes behind the device; its cached pages are dropped.
  zero_bytes(copy, kJpegAt + 50'000, 4096);
  ASSERT_EQ(std::system(("blockdev --flushbufs " + loop.device()).c_str()), 0);
  const Recovery changed = recover(loop.device(), size, dir / "changed.jpg");
  EXPECT_FALSE(changed.carved_whole_source);
  ASSERT_FALSE(changed.answer.has_value());
  EXPECT_EQ(changed.answer.error(), "來源在掃描後已變更，彫刻檔案的內容與掃描時不符；請重新掃描後再復原");
  EXPECT_FALSE(fs::exists(dir / "changed.jpg"));
  EXPECT_FALSE(fs::exists(dir / "changed.jpg.manifest.txt"));
}

}  // namespace
