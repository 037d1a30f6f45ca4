#include "data_recovery/core/open_source.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/core/slice_source.hpp"
#include "data_recovery/testing/loop_device.hpp"

namespace dr = data_recovery::core;
namespace fs = std::filesystem;
using data_recovery::testing::LoopDevice;

namespace {

// A fresh directory holding the nodes a case needs, removed afterwards.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "dr-source-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Bytes that differ at every offset within a 64 KiB stretch, so a read from
// the wrong place shows.
std::vector<std::uint8_t> pattern_bytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return bytes;
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_back(const dr::BlockSource& source, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> buffer(length, 0);
  const auto got = source.read_at(offset, buffer);
  if (!got || got->bytes_read != length) return {};
  return buffer;
}

constexpr std::size_t kImageSize = 1 << 20;

struct FactoryCase {
  std::string name;
  // Makes the node in `dir` and sets the path to open; answers a reason when
  // the machine cannot make it (a loop device needs root).
  std::function<std::string(const Scratch& dir, fs::path& path, std::optional<LoopDevice>& loop)> make;
  std::string error;              // the display text, "@" standing for the path; empty when it opens
  std::uint32_t sector_size = 0;  // the logical sector size when it opens
  bool device = false;            // a block device, sized by the device
};

std::string loop_over_image(const Scratch& dir, fs::path& path, std::optional<LoopDevice>& loop, unsigned sector_size) {
  write_bytes(dir / "disk.img", pattern_bytes(kImageSize));
  loop.emplace(dir / "disk.img", sector_size);
  path = loop->device();
  return loop->attached() ? std::string() : loop->reason();
}

const std::string kRefused = "source @ is {}, not a disk image file or a block device";

// What a path names decides whether it opens and how it is sized: a block
// device from the device itself (its metadata says 0), anything but an image
// or a device refused with what it is, before anything can block on it.
TEST(OpenSource, OpensImagesAndDevicesAndRefusesTheRest) {
  const std::vector<FactoryCase> cases{
      {"regular file",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>&) {
         path = dir / "disk.img";
         write_bytes(path, pattern_bytes(kImageSize));
         return std::string();
       },
       "", 512},
      {"block device",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>& loop) {
         return loop_over_image(dir, path, loop, 0);
       },
       "", 512, true},
      {"block device with 4096-byte sectors",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>& loop) {
         return loop_over_image(dir, path, loop, 4096);
       },
       "", 4096, true},
      {"FIFO",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>&) {
         path = dir / "pipe";
         return ::mkfifo(path.c_str(), 0600) == 0 ? std::string() : std::string("mkfifo: ") + std::strerror(errno);
       },
       fmt::format(fmt::runtime(kRefused), "a FIFO")},
      {"directory",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>&) {
         path = dir.path();
         return std::string();
       },
       fmt::format(fmt::runtime(kRefused), "a directory")},
      {"socket",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>&) {
         path = dir / "sock";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
         const std::string why = bound ? std::string() : std::string("bind: ") + std::strerror(errno);
         if (fd >= 0) ::close(fd);  // the node stays
         return why;
       },
       fmt::format(fmt::runtime(kRefused), "a socket")},
      {"character device",
       [](const Scratch&, fs::path& path, std::optional<LoopDevice>&) {
         path = "/dev/null";
         return std::string();
       },
       fmt::format(fmt::runtime(kRefused), "a character device")},
      {"missing path",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>&) {
         path = dir / "absent.img";
         return std::string();
       },
       std::string("I/O error: ") + std::strerror(ENOENT)},
      {"path with a NUL byte",
       [](const Scratch& dir, fs::path& path, std::optional<LoopDevice>&) {
         // Names the directory if cut at the NUL.
         path = fs::path(dir.path().string() + std::string("\0/x", 3));
         return std::string();
       },
       std::string("I/O error: ") + std::strerror(EINVAL)},
  };
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    fs::path path;
    std::optional<LoopDevice> loop;
    if (const std::string why = c.make(dir, path, loop); !why.empty()) {
      skipped += "\n  " + c.name + ": " + why;
      continue;
    }
    auto source = dr::open_source(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(source) << "opened";
      std::string expected = c.error;
      if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path.string());
      EXPECT_EQ(source.error().display(), expected);
      continue;
    }
    ASSERT_TRUE(source) << source.error().display();
    const dr::BlockSource& s = **source;
    EXPECT_EQ(s.size(), kImageSize);
    EXPECT_EQ(s.logical_sector_size(), c.sector_size);
    const auto expected = pattern_bytes(kImageSize);
    for (const std::size_t at : {std::size_t{0}, std::size_t{123'457}, kImageSize - 4096}) {
      const std::vector<std::uint8_t> want(expected.begin() + static_cast<std::ptrdiff_t>(at),
                                           expected.begin() + static_cast<std::ptrdiff_t>(at + 4096));
      EXPECT_EQ(read_back(s, at, 4096), want) << "at " << at;
    }
    std::uint8_t one[1];
    const auto past = s.read_at(kImageSize, one);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().display(),
              fmt::format("read range is outside source: offset={}, length=1, size={}", kImageSize, kImageSize));

    // The plain file source, which takes any openable path, sizes a device the same way.
    const auto plain = dr::FileBlockSource::open(path);
    ASSERT_TRUE(plain) << plain.error().display();
    EXPECT_EQ(plain->size(), kImageSize);
    EXPECT_EQ(plain->is_block_device(), c.device);
    EXPECT_EQ(plain->logical_block_size(), c.sector_size);
  }
  if (!skipped.empty()) GTEST_SKIP() << "cases not run:" << skipped;
}

}  // namespace
