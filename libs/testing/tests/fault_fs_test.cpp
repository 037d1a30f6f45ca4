/*
 * Tests the fault injector end to end through a real FUSE mount. Each test writes random bytes to
 * a temporary image, mounts the injector over it and compares what reads return with the copy kept
 * in memory. One test reads with plain pread to check failures, delay and edges; the other reads
 * through the resilient source and checks its output, its bad-sector map and the injector's log.
 * The image is declared before the mount, so the mount is torn down before the image's directory
 * is removed.
 */
#include "data_recovery/testing/fault_fs.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/testing/sources.hpp"

namespace {

using namespace data_recovery;
using data_recovery::testing::Bytes;
using data_recovery::testing::FaultMount;
namespace fs = std::filesystem;

struct Image {
  fs::path dir;
  fs::path path;
  Bytes bytes;
  explicit Image(std::size_t size) : bytes(data_recovery::testing::random_bytes(size, 7)) {
    std::string templ = (fs::temp_directory_path() / "fault_image.XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    path = dir / "disk.img";
    // The stream is a temporary, so it is flushed and closed at the end of this statement; the
    // file is complete before a test mounts it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~Image() { fs::remove_all(dir); }
};

class FaultFs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. Once this check has passed, a failed mount
    // is a test failure, not a skip.
    if (auto why = FaultMount::unavailable()) GTEST_SKIP() << *why;
  }
};

TEST_F(FaultFs, KernelReadsFailOnlyInTheInjectedRanges) {
  Image image(1 << 20);
  const std::vector<FaultMount::Bad> bad{{65536, 512}, {300032, 4096}};
  auto mount = FaultMount::mount({image.path, bad, 20, false});
  ASSERT_TRUE(mount.has_value()) << mount.error();
  const int fd = ::open((*mount)->file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs::file_size((*mount)->file()), image.bytes.size());

  struct Case {
    std::uint64_t offset;
    std::size_t length;
    bool fails;
  };
  // The cases pin the half-open edges: 65024 + 1024 = 66048 crosses the bad sector at 65536 and
  // fails whole, while a read starting at 66048 succeeds. Likewise 303616 is the last bad sector
  // of the second range, and 304128 is its end.
  const Case cases[] = {
      {0, 65536, false},   {65536, 512, true},  {65024, 1024, true},   {66048, 4096, false},
      {300032, 512, true}, {303616, 512, true}, {304128, 8192, false}, {(1 << 20) - 512, 512, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    Bytes buffer(c.length);
    const auto start = std::chrono::steady_clock::now();
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(c.offset));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.fails) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, EIO);
      // Only a lower bound is checked, since a loaded machine can make the read take longer.
      EXPECT_GE(took, std::chrono::milliseconds(20));  // the injected delay
    } else {
      ASSERT_EQ(n, static_cast<ssize_t>(c.length));
      EXPECT_TRUE(
          std::equal(buffer.begin(), buffer.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
  }
  ::close(fd);
  // The served file is read-only.
  EXPECT_LT(::open((*mount)->file().c_str(), O_WRONLY | O_CLOEXEC), 0);
}

TEST_F(FaultFs, ResilientReadsMapExactlyTheInjectedRanges) {
  Image image(2 << 20);
  const std::vector<FaultMount::Bad> bad{{4096, 512}, {100352, 3072}, {1048576, 512}, {(2 << 20) - 1024, 1024}};
  auto mount = FaultMount::mount({image.path, bad, 0, true});
  ASSERT_TRUE(mount.has_value()) << mount.error();
  auto file = core::FileBlockSource::open((*mount)->file());
  ASSERT_TRUE(file.has_value()) << file.error().display();
  core::BadSectorMap map;
  const core::ResilientSource source(*file, map);

  Bytes expected = image.bytes;
  std::vector<core::ByteInterval> injected;
  for (const auto& b : bad) {
    injected.push_back({b.offset, b.offset + b.length});
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(b.offset), b.length, 0);
  }
  // Two passes: the second must not touch a known-bad sector again.
  for (int pass = 0; pass < 2; ++pass) {
    // Filled with 0xEE so that zeros in the bad ranges must have been written by the reader, not
    // left over from the buffer.
    Bytes got(image.bytes.size(), 0xEE);
    for (std::uint64_t at = 0; at < got.size(); at += 65536) {
      const auto r = source.read_resilient(at, std::span(got).subspan(at, 65536));
      ASSERT_TRUE(r.has_value()) << r.error().display();
      ASSERT_EQ(r->bytes_read, 65536u);
    }
    EXPECT_EQ(got, expected);
    // Compared whole, so neighbouring bad sectors must come back joined: the 3072 bytes at 100352
    // are one interval, not six.
    EXPECT_EQ(map.bad_ranges(), injected);
  }
  // Each bad sector was asked for twice at most: once in a large read, once alone.
  std::map<std::uint64_t, int> asked;
  for (const auto& line : (*mount)->log_lines()) {
    std::istringstream fields(line);
    std::uint64_t offset = 0;
    std::size_t length = 0;
    fields >> offset >> length;
    for (const auto& r : injected) {
      for (std::uint64_t s = r.begin; s < r.end; s += 512) {
        // A request counts for a sector when it covers the sector's first byte, so "0 65536 eio"
        // counts for the one at 4096.
        if (offset <= s && s < offset + length) ++asked[s];
      }
    }
  }
  // The log spans both passes, so two requests in the first and one more in the second would make
  // 3 and fail.
  for (const auto& [sector, count] : asked) EXPECT_LE(count, 2) << "sector at " << sector;
  std::size_t bad_sectors = 0;
  for (const auto& r : injected) bad_sectors += r.length() / 512;
  // Here 1 + 6 + 1 + 2 = 10 sectors.
  EXPECT_EQ(asked.size(), bad_sectors);  // every bad sector was asked for
}

}  // namespace
