#include "data_recovery/core/slice_source.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/testing/sources.hpp"

namespace dr = data_recovery::core;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> numbered(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + i / 256) & 0xff);
  return bytes;
}

// A window must lie inside its source; its size is its length.
TEST(SliceSource, WindowMustFitItsSource) {
  const dr::MemoryBlockSource base(numbered(1024));
  struct Row {
    std::uint64_t offset;
    std::uint64_t length;
    const char* error;  // nullptr when the window is made
  };
  const Row rows[] = {
      {0, 1024, nullptr},
      {512, 512, nullptr},
      {1024, 0, nullptr},  // an empty window at the very end
      {0, 0, nullptr},
      {513, 512, "read range is outside source: offset=513, length=512, size=1024"},
      {1025, 0, "read range is outside source: offset=1025, length=0, size=1024"},
      {0, 1025, "read range is outside source: offset=0, length=1025, size=1024"},
      {UINT64_MAX, 2, "read range overflows u64: offset=18446744073709551615, length=2"},
      {2, UINT64_MAX, "read range overflows u64: offset=2, length=18446744073709551615"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("window {}+{}", row.offset, row.length));
    const auto slice = dr::SliceSource::over(base, row.offset, row.length);
    if (row.error == nullptr) {
      ASSERT_TRUE(slice) << slice.error().display();
      EXPECT_EQ(slice->size(), row.length);
      EXPECT_EQ(slice->offset(), row.offset);
    } else {
      ASSERT_FALSE(slice);
      EXPECT_EQ(slice.error().display(), row.error);
    }
  }
}

// Reads are measured against the window: offset 0 is the window's first byte,
// and a read past its end fails as at the end of a file even where the source
// below goes on.
TEST(SliceSource, ReadsStayInsideTheWindow) {
  const auto bytes = numbered(1024);
  const dr::MemoryBlockSource base(bytes);
  const auto slice = dr::SliceSource::over(base, 100, 200);
  ASSERT_TRUE(slice);
  struct Row {
    std::uint64_t offset;
    std::size_t length;
    const char* error;  // nullptr when the read succeeds
  };
  const Row rows[] = {
      {0, 200, nullptr},
      {199, 1, nullptr},
      {57, 64, nullptr},
      {200, 1, "read range is outside source: offset=200, length=1, size=200"},
      {150, 100, "read range is outside source: offset=150, length=100, size=200"},
      {0, 201, "read range is outside source: offset=0, length=201, size=200"},
      {5000, 0, "read buffer must not be empty"},
      {UINT64_MAX, 2, "read range overflows u64: offset=18446744073709551615, length=2"},
      // Would wrap back into the window if the window's start were added first.
      {UINT64_MAX - 99, 1, "read range is outside source: offset=18446744073709551516, length=1, size=200"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("read {}+{}", row.offset, row.length));
    std::vector<std::uint8_t> buffer(row.length, 0xEE);
    const auto got = slice->read_at(row.offset, buffer);
    if (row.error != nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), row.error);
      EXPECT_EQ(buffer, std::vector<std::uint8_t>(row.length, 0xEE)) << "a refused read touched the buffer";
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->offset, row.offset);
    EXPECT_EQ(got->bytes_read, row.length);
    const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(100 + row.offset);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(row.length)));
  }
}

// Windows stack: a window over a window reads the right bytes, and the medium's
// sector size shows through every layer.
TEST(SliceSource, WindowsStack) {
  // A medium that reads in 4096-byte sectors.
  data_recovery::testing::ScriptedSource disk(numbered(16384));
  disk.sector_size = 4096;
  const auto partition = dr::SliceSource::over(disk, 4096, 8192);
  ASSERT_TRUE(partition);
  const auto inner = dr::SliceSource::over(*partition, 1000, 2000);
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->logical_sector_size(), 4096U);
  std::vector<std::uint8_t> buffer(2000);
  ASSERT_TRUE(inner->read_at(0, buffer));
  const auto all = numbered(16384);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(all.begin() + 5096, all.begin() + 7096));
  EXPECT_FALSE(dr::SliceSource::over(*partition, 8000, 193)) << "a window may not reach past the one below";
}

// A window that owns an opened file: it keeps the file open, and a short read
// of the file (it shrank after opening) stays a short read through the window.
TEST(SliceSource, OwnsItsSourceAndPassesShortReadsOn) {
  const fs::path path = fs::temp_directory_path() / fmt::format("dr_slice_{}.img", ::getpid());
  const auto bytes = numbered(8192);
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto opened = dr::open_source(path);
  ASSERT_TRUE(opened) << opened.error().display();
  auto slice = dr::SliceSource::owning(std::move(*opened), 4096, 4096);
  ASSERT_TRUE(slice) << slice.error().display();
  EXPECT_EQ(slice->size(), 4096U);

  std::vector<std::uint8_t> buffer(512);
  auto got = slice->read_at(512, buffer);
  ASSERT_TRUE(got);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>(bytes.begin() + 4608, bytes.begin() + 5120));

  fs::resize_file(path, 4096 + 700);
  got = slice->read_at(512, buffer);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->offset, 512U);
  EXPECT_EQ(got->bytes_read, 188U);
  fs::remove(path);

  EXPECT_FALSE(dr::SliceSource::owning(nullptr, 0, 0));
}

}  // namespace
