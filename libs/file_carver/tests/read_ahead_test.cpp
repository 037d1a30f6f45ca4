// The chunks of a source that reads plainly from a file are read ahead by a
// thread of their own while the carve scans. What the carve finds, what the
// source records as read, and how often a failing disk is asked for each bad
// sector stay as they are when every chunk is read in its turn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/testing/fault_fs.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;  // NOLINT(google-build-using-namespace)
using data_recovery::core::BadSectorMap;
using data_recovery::core::ByteInterval;
using data_recovery::core::FileBlockSource;
using data_recovery::core::FileRange;
using data_recovery::core::MemoryBlockSource;
using data_recovery::core::ResilientSource;
using data_recovery::file_carver::carve_source;
using data_recovery::file_carver::CarvedFile;
using data_recovery::file_carver::CarveOptions;
namespace fs = std::filesystem;

// A scratch directory of the test's own, removed at the end.
struct Scratch {
  fs::path path;
  Scratch() {
    std::string templ = (fs::temp_directory_path() / "read_ahead.XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path = templ;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  [[nodiscard]] fs::path write(const std::string& name, const Bytes& bytes) const {
    const fs::path file = path / name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
};

// 3 MiB of filler with small JPEGs every 37,123 bytes, so that files lie
// across the ends of chunks of any size, and a ZIP whose footer lies 200 KiB
// on, so that its search reads far past the chunk that holds its start.
Bytes layout() {
  Bytes image = filler(3 << 20);
  for (std::size_t at = 1'000, k = 0; at + 64 < image.size(); at += 37'123, ++k) {
    // Each JPEG differs by the APP0 segment it holds.
    put(image, at, tiny_jpeg(jpeg_segment(0xE0, bytes({static_cast<int>(k & 0xFF), static_cast<int>(k >> 8)}))));
  }
  put(image, 600'001, kZipSig + filler(20, 0x22));
  put(image, 600'001 + 204'800, kZipEnd + filler(18, 0x00));
  return image;
}

// Each file as "TYPE@offset+size", with the unreadable ranges it holds.
std::vector<std::string> listed(const std::vector<CarvedFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::string line = f.file_type + "@" + std::to_string(f.offset) + "+" + std::to_string(f.size) + " " + f.sha256;
    for (const auto& bad : f.unreadable) line += " !" + std::to_string(bad.begin) + "-" + std::to_string(bad.end);
    out.push_back(line);
  }
  return out;
}

std::vector<CarvedFile> carved(const data_recovery::core::BlockSource& source, const CarveOptions& options) {
  auto files = carve_source(source, options);
  EXPECT_TRUE(files.has_value()) << files.error().display();
  return files ? *files : std::vector<CarvedFile>{};
}

struct Chunking {
  std::uint64_t chunk;
  std::uint64_t overlap;
};

class ReadAheadChunking : public ::testing::TestWithParam<Chunking> {};

TEST_P(ReadAheadChunking, FileCarvesAsTheSameBytesInMemory) {
  const Scratch scratch;
  const Bytes image = layout();
  auto file = FileBlockSource::open(scratch.write("image.bin", image));
  ASSERT_TRUE(file.has_value()) << file.error().display();
  const CarveOptions options{GetParam().chunk, GetParam().overlap, {}};
  const auto from_memory = carved(MemoryBlockSource(image), options);
  ASSERT_GT(from_memory.size(), 50U);
  EXPECT_EQ(carved(*file, options), from_memory);
}

INSTANTIATE_TEST_SUITE_P(Chunkings, ReadAheadChunking,
                         ::testing::Values(Chunking{262'144, 4'096}, Chunking{65'536, 512}, Chunking{5'000, 17}));

TEST(ReadAhead, ChunksReadAheadAreRecordedAsRead) {
  const Scratch scratch;
  const Bytes image = layout();
  auto file = FileBlockSource::open(scratch.write("image.bin", image));
  ASSERT_TRUE(file.has_value());
  BadSectorMap map;
  const ResilientSource resilient(*file, map);
  EXPECT_EQ(carved(resilient, CarveOptions{}), carved(MemoryBlockSource(image), CarveOptions{}));
  EXPECT_EQ(map.rows(image.size()), (std::vector<data_recovery::core::MapfileRow>{{0, image.size(), '+'}}));
}

// A source whose plain file is shorter than the source: the file shrank
// under the carve. The read-ahead comes back short there and ends; the carve
// takes that chunk as a read that stopped short and reads on by itself.
class ShrunkPlainFile final : public data_recovery::core::BlockSource {
 public:
  ShrunkPlainFile(const FileBlockSource& source, int shorter) : source_(source), shorter_(shorter) {}
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override {
    return source_.read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t size() const override { return source_.size(); }
  [[nodiscard]] std::optional<FileRange> plain_file_range(ByteInterval range) const override {
    if (range.begin >= range.end || range.end > size()) return std::nullopt;
    return FileRange{shorter_, range.begin};
  }

 private:
  const FileBlockSource& source_;
  int shorter_;
};

TEST(ReadAhead, PlainFileThatComesBackShortIsReadByTheCarve) {
  const Scratch scratch;
  const Bytes image = layout();
  auto file = FileBlockSource::open(scratch.write("image.bin", image));
  ASSERT_TRUE(file.has_value());
  const Bytes half(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(image.size() / 2));
  const int fd = ::open(scratch.write("half.bin", half).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ShrunkPlainFile source(*file, fd);
  EXPECT_EQ(carved(source, CarveOptions{}), carved(MemoryBlockSource(image), CarveOptions{}));
  ::close(fd);
}

// The same source without a plain file: every chunk is read in its turn.
class NoPlainFile final : public data_recovery::core::BlockSource {
 public:
  explicit NoPlainFile(const FileBlockSource& source) : source_(source) {}
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override {
    return source_.read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t size() const override { return source_.size(); }

 private:
  const FileBlockSource& source_;
};

// How many requests of the log touched each range.
std::vector<std::size_t> requests_touching(const std::vector<std::string>& log, const std::vector<ByteInterval>& bad) {
  std::vector<std::size_t> out(bad.size(), 0);
  for (const auto& line : log) {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    if (!(std::istringstream(line) >> offset >> length)) continue;
    for (std::size_t i = 0; i < bad.size(); ++i) {
      if (offset < bad[i].end && bad[i].begin < offset + length) ++out[i];
    }
  }
  return out;
}

// Through the kernel, a file whose reads fail with EIO in a few ranges: one
// inside a chunk that a candidate's footer search reaches before the chunk
// is scanned (the ZIP's search from 600,001), one in the middle of a chunk
// nothing reaches early, one in the last chunk.
TEST(ReadAhead, FailingDiskCarvesAsInTurnWithAtMostOneMoreFailingRead) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  const Scratch scratch;
  const Bytes image = layout();
  const fs::path path = scratch.write("image.bin", image);
  const std::vector<ByteInterval> bad{{700'416, 700'416 + 4'096}, {1'572'864, 1'572'864 + 512}, {3'100'000, 3'100'512}};
  data_recovery::testing::FaultMount::Options options{path, {}, 0, true};
  for (const auto& range : bad) options.bad.push_back({range.begin, range.length()});

  const auto carve_through = [&](bool plain, std::vector<std::size_t>& requests) {
    auto mount = data_recovery::testing::FaultMount::mount(options);
    EXPECT_TRUE(mount.has_value()) << (mount ? "" : mount.error());
    if (!mount) return std::vector<CarvedFile>{};
    auto file = FileBlockSource::open((*mount)->file());
    EXPECT_TRUE(file.has_value());
    if (!file) return std::vector<CarvedFile>{};
    const NoPlainFile hidden(*file);
    auto files = plain ? carved(*file, CarveOptions{}) : carved(hidden, CarveOptions{});
    requests = requests_touching((*mount)->log_lines(), bad);
    return files;
  };
  std::vector<std::size_t> with_reading_ahead;
  std::vector<std::size_t> in_turn;
  const auto ahead = carve_through(true, with_reading_ahead);
  const auto turn = carve_through(false, in_turn);
  // The list is the one the carve makes reading in turn, whatever the
  // read-ahead met first.
  EXPECT_EQ(listed(ahead), listed(turn));
  EXPECT_EQ(ahead, turn);
  ASSERT_EQ(with_reading_ahead.size(), bad.size());
  ASSERT_EQ(in_turn.size(), bad.size());
  // At most the read-ahead's last read fails besides the carve's own.
  std::size_t more = 0;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    EXPECT_GT(in_turn[i], 0U) << i;
    EXPECT_LE(with_reading_ahead[i], in_turn[i] + 1)
        << "bad range " << i << ": " << with_reading_ahead[i] << " against " << in_turn[i];
    if (with_reading_ahead[i] > in_turn[i]) more += with_reading_ahead[i] - in_turn[i];
  }
  EXPECT_LE(more, 1U);
}

}  // namespace
