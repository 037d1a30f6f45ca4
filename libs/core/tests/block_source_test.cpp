/*
 * Tests reading a file through FileBlockSource, and the UTF-8 helpers that make paths fit to show.
 * Most tests write a temporary file with a known byte pattern, open it, and compare counts, bytes
 * or exact error texts. The others look at unusual paths and names, at a file that shrinks after
 * it was opened, and at several threads that share one source.
 */
#include "data_recovery/core/block_source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace dr = data_recovery::core;
namespace fs = std::filesystem;

namespace {

// A file that exists as long as this object does. The byte at offset i is i modulo 256, so a test
// can work out the content at any offset. The process id and the counter keep names apart between
// processes and within one.
class TempFile {
 public:
  explicit TempFile(std::size_t size) {
    path_ = fs::temp_directory_path() / fmt::format("dr_block_{}_{}.img", ::getpid(), counter_++);
    std::ofstream out(path_, std::ios::binary);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i & 0xff));
  }
  ~TempFile() { fs::remove(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

TEST(FileBlockSource, RangeChecksInOrder) {
  TempFile file(1024);
  auto source = dr::FileBlockSource::open(file.path());
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(source->size(), 1024u);

  std::vector<std::uint8_t> buffer(512);
  auto ok = source->read_at(512, buffer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes_read, 512u);
  EXPECT_EQ(ok->offset, 512u);
  // Offset 512 is a multiple of 256, so the pattern starts again at 0 here.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 1);

  struct Row {
    std::uint64_t offset;
    std::size_t length;
    const char* text;
  };
  // Some rows break more than one rule, and the text shows which check comes first. Offset 5000 is
  // outside the source, yet the empty buffer is reported; UINT64_MAX is outside too, yet the
  // overflow is reported. 513 + 512 = 1025 is one byte too far.
  const Row rows[] = {
      {5000, 0, "read buffer must not be empty"},
      {513, 512, "read range is outside source: offset=513, length=512, size=1024"},
      {UINT64_MAX, 2, "read range overflows u64: offset=18446744073709551615, length=2"},
      {1024, 1, "read range is outside source: offset=1024, length=1, size=1024"},
  };
  for (const auto& row : rows) {
    std::vector<std::uint8_t> buf(row.length);
    auto r = source->read_at(row.offset, buf);
    ASSERT_FALSE(r) << row.text;
    EXPECT_EQ(r.error().display(), row.text);
  }
}

TEST(FileBlockSource, EmptyFileAndMissingPath) {
  TempFile empty(0);
  auto source = dr::FileBlockSource::open(empty.path());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->size(), 0u);
  // No offset is valid in an empty source, so even one byte at 0 is outside.
  std::uint8_t one[1];
  EXPECT_EQ(source->read_at(0, one).error().display(), "read range is outside source: offset=0, length=1, size=0");

  auto missing = dr::FileBlockSource::open("/nonexistent/dir/disk.img");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), std::string("I/O error: ") + std::strerror(ENOENT));
}

TEST(FileBlockSource, ShortReadAfterTruncation) {
  TempFile file(1024);
  auto source = dr::FileBlockSource::open(file.path());
  ASSERT_TRUE(source);
  // The source keeps the size it had when opened. A read at 512 therefore still passes the range
  // check and ends after 600 - 512 = 88 bytes.
  fs::resize_file(file.path(), 600);
  std::vector<std::uint8_t> buffer(512, 0xAA);
  auto r = source->read_at(512, buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes_read, 88u);
  EXPECT_EQ(buffer[88], 0xAA);  // past the short count the buffer is untouched
  // Offset 700 is past the new end but within the size at opening, so the result is a success with
  // a count of 0 and not an error.
  auto past = source->read_at(700, std::span(buffer).first(100));
  ASSERT_TRUE(past);
  EXPECT_EQ(past->bytes_read, 0u);
}

TEST(FileBlockSource, DescriptionFields) {
  TempFile file(16);
  auto source = dr::FileBlockSource::open(file.path());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->label(), file.path().filename().string());
  EXPECT_EQ(source->display_path(), file.path().string());
  EXPECT_EQ(source->source_id(), "file:" + file.path().string());
  EXPECT_EQ(source->logical_block_size(), 512u);
  EXPECT_EQ(source->physical_block_size(), 512u);
  EXPECT_EQ(source->descriptor_codes(), (std::array<std::uint8_t, 4>{0, 0, 2, 6}));

  // Paths whose final component is not a usable name get the fixed label.
  for (const char* path : {"/", "/tmp/.."}) {
    auto dir = dr::FileBlockSource::open(path);
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(dir->label(), "file-backed-source") << path;
  }
}

TEST(FileBlockSource, NonUtf8NameIsShownWithReplacement) {
  char pattern[] = "/tmp/dr_block_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // The byte 0xFF cannot occur in valid UTF-8. The shown path replaces it with U+FFFD and the
  // label falls back to the fixed text, while path() keeps the original bytes.
  const fs::path file = dir / "disk\xff.img";
  { std::ofstream(file, std::ios::binary) << "data"; }
  auto source = dr::FileBlockSource::open(file);
  ASSERT_TRUE(source) << source.error().display();
  EXPECT_EQ(source->label(), "file-backed-source");
  EXPECT_EQ(source->display_path(), dir.string() + "/disk\xEF\xBF\xBD.img");
  EXPECT_EQ(source->source_id(), "file:" + source->display_path());
  EXPECT_EQ(source->path(), file);
  fs::remove_all(dir);
}

TEST(FileBlockSource, ConcurrentReadersSeeTheirOwnBytes) {
  TempFile file(1 << 16);
  auto source = dr::FileBlockSource::open(file.path());
  ASSERT_TRUE(source);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint8_t> buf(256);
      for (int i = 0; i < 500; ++i) {
        // Offsets stay below 60000, so a read of 256 bytes fits in the file of 65536 and any short
        // count is wrong.
        const std::uint64_t off = static_cast<std::uint64_t>((t * 997 + i * 131) % 60000);
        auto r = source->read_at(off, buf);
        // The pattern makes the first byte equal to the low byte of the offset, so data read for
        // another thread's offset would usually show. Failures are counted, and the check is made
        // after the threads have joined.
        if (!r || r->bytes_read != buf.size() || buf[0] != (off & 0xff)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(LossyUtf8, ReplacesInvalidSequences) {
  EXPECT_EQ(dr::lossy_utf8("plain"), "plain");
  EXPECT_EQ(dr::lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(dr::lossy_utf8("a\xFF"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A sequence that is cut short but valid so far gives one replacement character for both bytes.
  EXPECT_EQ(dr::lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
  // These bytes would encode the surrogate U+D800, which UTF-8 forbids, so each byte is replaced
  // on its own.
  EXPECT_EQ(dr::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // C0 AF is a two-byte form of '/', which must be encoded in one byte.
  EXPECT_FALSE(dr::is_valid_utf8("\xC0\xAF"));
}

}  // namespace
