// The carve on a source with unreadable sectors: it skips ahead past them,
// carves the rest, comes back for them at the end, and lists the files that
// cover them as partial.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/core/slice_source.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/testing/sources.hpp"
#include "test_sources.hpp"

namespace data_recovery::file_carver {
std::ostream& operator<<(std::ostream& os, const CarvedFile& f) {
  os << f.file_type << "@" << f.offset << "+" << f.size << " " << f.sha256.substr(0, 8);
  for (const auto& r : f.unreadable) os << " [" << r.begin << "," << r.end << ")";
  return os;
}
}  // namespace data_recovery::file_carver

namespace {

using namespace carver_test;
using data_recovery::core::BadSectorMap;
using data_recovery::core::ByteInterval;
using data_recovery::core::ResilientSource;
using data_recovery::file_carver::carve_source;
using data_recovery::file_carver::CarvedFile;
using data_recovery::file_carver::CarveOptions;
using data_recovery::testing::ScriptedSource;
using Ranges = std::vector<ByteInterval>;

constexpr std::size_t kImageSize = 2 * 1024 * 1024;

// Four files in filler, each with contents of its own.
Bytes fixture() {
  Bytes image = filler(kImageSize);
  put(image, 100'000, tiny_jpeg({}, Bytes(3000, 0x22)));
  put(image, 600'000,
      kPngSig + png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0})) + png_chunk("IDAT", Bytes(5000, 0x33)) +
          png_chunk("IEND", {}));
  put(image, 1'200'000, bytes({'%', 'P', 'D', 'F'}) + Bytes(10'000, 0x44) + bytes({'%', '%', 'E', 'O', 'F'}));
  put(image, 1'700'000, kZipSig + Bytes(2000, 0x55) + kZipEnd + Bytes(18, 0));
  return image;
}

std::vector<CarvedFile> by_offset(std::vector<CarvedFile> files) {
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  return files;
}

// What the carve of the image with `bad` unreadable should give: the clean
// carve's files, each over bad sectors with zeros there and those ranges.
std::vector<CarvedFile> expected_files(const Bytes& image, const std::vector<CarvedFile>& clean, const Ranges& bad) {
  std::vector<CarvedFile> out;
  for (CarvedFile file : clean) {
    Bytes data(image.begin() + static_cast<std::ptrdiff_t>(file.offset),
               image.begin() + static_cast<std::ptrdiff_t>(file.offset + file.size));
    for (const auto& r : bad) {
      const std::uint64_t begin = std::max(r.begin, file.offset);
      const std::uint64_t end = std::min(r.end, file.offset + file.size);
      if (begin >= end) continue;
      std::fill(data.begin() + static_cast<std::ptrdiff_t>(begin - file.offset),
                data.begin() + static_cast<std::ptrdiff_t>(end - file.offset), 0);
      file.unreadable.push_back({begin - file.offset, end - file.offset});
    }
    file.sha256 = data_recovery::core::sha256_hex(data);
    out.push_back(file);
  }
  return out;
}

ScriptedSource failing(const Bytes& image, const Ranges& bad) {
  ScriptedSource source(image);
  for (const auto& r : bad) source.fail_ranges.push_back({r.begin, r.end});
  return source;
}

// The most times one byte of `bad` was asked for.
std::size_t most_reads_of_a_bad_byte(const ScriptedSource& source, const Ranges& bad) {
  std::size_t most = 0;
  for (const auto& r : bad) {
    for (std::uint64_t at = r.begin; at < r.end; at += 512) {
      const auto n = std::count_if(source.log.calls.begin(), source.log.calls.end(),
                                   [&](const auto& c) { return c.offset <= at && at < c.offset + c.length; });
      most = std::max(most, static_cast<std::size_t>(n));
    }
  }
  return most;
}

TEST(FailingMedia, CarvesEverythingAndMarksWhatLiesOnBadSectors) {
  struct Case {
    const char* name;
    Ranges bad;
  };
  const Case cases[] = {
      {"bad sectors in filler", {{300 * 1024, 304 * 1024}, {1000 * 1024, 1010 * 1024}}},
      {"a long bad run in filler", {{200'704, 200'704 + 360 * 1024}}},
      {"bad sectors inside a file", {{101'376, 101'888}, {1'204'224, 1'205'248}}},
      {"the first and last sectors", {{0, 512}, {kImageSize - 512, kImageSize}}},
      {"bad sectors right before a file", {{598'528, 599'552}}},
      // In the PNG's data: the chunk's CRC cannot judge the zeros read there.
      {"bad sectors inside a PNG", {{601'088, 601'600}}},
  };
  const Bytes image = fixture();
  const data_recovery::core::MemoryBlockSource clean_source(image);
  for (const auto& [chunk, overlap] : {std::pair<std::uint64_t, std::uint64_t>{262'144, 4'096}, {65'536, 4'096}}) {
    auto clean = carve_source(clean_source, CarveOptions{chunk, overlap, {}});
    ASSERT_TRUE(clean.has_value());
    ASSERT_EQ(clean->size(), 4U);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      const ScriptedSource medium = failing(image, c.bad);
      auto carved = carve_source(medium, CarveOptions{chunk, overlap, {}});
      ASSERT_TRUE(carved.has_value()) << carved.error().display();
      EXPECT_EQ(by_offset(*carved), expected_files(image, *clean, c.bad));
      EXPECT_LE(most_reads_of_a_bad_byte(medium, c.bad), 2U);
    }
  }
}

TEST(FailingMedia, TheJobsMapHoldsExactlyTheBadSectorsAndWindowsSeeTheirOwnPositions) {
  const Bytes image = fixture();
  const Ranges bad{{101'376, 101'888}, {700 * 1024, 702 * 1024}};
  const ScriptedSource medium = failing(image, bad);
  BadSectorMap map;
  const ResilientSource resilient(medium, map);
  // A window starting 64 KiB in: positions inside it are 65,536 less.
  auto window = data_recovery::core::SliceSource::over(resilient, 65'536, kImageSize - 65'536);
  ASSERT_TRUE(window.has_value());
  auto carved = carve_source(*window, CarveOptions{});
  ASSERT_TRUE(carved.has_value());
  EXPECT_EQ(map.bad_ranges(), bad);
  const auto jpeg = std::find_if(carved->begin(), carved->end(), [](const auto& f) { return f.file_type == "JPEG"; });
  ASSERT_NE(jpeg, carved->end());
  EXPECT_EQ(jpeg->offset, 100'000U - 65'536U);
  EXPECT_EQ(jpeg->unreadable, (Ranges{{1376, 1888}}));
  EXPECT_TRUE(jpeg->partial());
}

TEST(FailingMedia, GoodAreasAreCarvedBeforeBadSectorsAreTriedOneByOne) {
  const Bytes image = fixture();
  const Ranges bad{{200'704, 200'704 + 360 * 1024}};
  const ScriptedSource medium = failing(image, bad);
  auto carved = carve_source(medium, CarveOptions{65'536, 4'096, {}});
  ASSERT_TRUE(carved.has_value());
  const auto& calls = medium.log.calls;
  // The first read of one sector of the bad run (a walk's first reads of a
  // file elsewhere are short too).
  const auto first_sector_read = std::find_if(calls.begin(), calls.end(), [&](const auto& c) {
    return c.length <= 512 && bad[0].begin <= c.offset && c.offset < bad[0].end;
  });
  // The first read of the last chunk, which reaches the source's end.
  const auto last_chunk_read = std::find_if(
      calls.begin(), calls.end(), [](const auto& c) { return c.length > 512 && c.offset + c.length == kImageSize; });
  ASSERT_NE(first_sector_read, calls.end());
  ASSERT_NE(last_chunk_read, calls.end());
  EXPECT_LT(last_chunk_read, first_sector_read);
  // The skip grows: the run of 360 KiB costs fewer failed chunk reads than
  // the six chunks it spans.
  const auto failed_chunks = std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
    return c.length == 65'536 && c.offset < bad[0].end && bad[0].begin < c.offset + c.length &&
           &c < &*first_sector_read;
  });
  EXPECT_LE(failed_chunks, 4);
}

// An MP4 is sized from its boxes, so its data is first read by the read that
// hashes the whole file; that read is made in pieces, and a bad sector in the
// data is still read at most twice in the carve.
TEST(FailingMedia, ABadSectorMetByALargeReadIsReadAtMostTwice) {
  constexpr std::uint64_t kData = 3 * 1024 * 1024;
  Bytes image = filler(8 * 1024 * 1024);
  put(image, 1'000'000, box(16, "ftyp", 8) + box(kData, "mdat", kData - 8) + bytes({0, 0, 0, 3}));
  const data_recovery::core::MemoryBlockSource clean_source(image);
  auto clean = carve_source(clean_source, CarveOptions{});
  ASSERT_TRUE(clean.has_value());
  ASSERT_EQ(clean->size(), 1U);
  ASSERT_EQ(clean->front().size, 16 + kData);
  for (const Ranges& bad : {Ranges{{3'097'088, 3'097'600}}, Ranges{{1'049'088, 1'049'600}, {3'900'416, 3'901'440}}}) {
    SCOPED_TRACE(bad.front().begin);
    const ScriptedSource medium = failing(image, bad);
    auto carved = carve_source(medium, CarveOptions{});
    ASSERT_TRUE(carved.has_value()) << carved.error().display();
    EXPECT_EQ(by_offset(*carved), expected_files(image, *clean, bad));
    EXPECT_LE(most_reads_of_a_bad_byte(medium, bad), 2U);
  }
}

// Progress never says done before the carve is: the end of the carve, which
// reads the bad areas again sector by sector, is part of the total.
TEST(FailingMedia, ProgressCountsTheFinalPassAndReachesItsTotalOnlyAtTheEnd) {
  struct Case {
    const char* name;
    Ranges bad;
  };
  const Case cases[] = {
      {"a clean source", {}},
      {"a long bad run", {{200'704, 200'704 + 360 * 1024}}},
      {"bad sectors inside a file", {{101'376, 101'888}, {1'204'224, 1'205'248}}},
  };
  const Bytes image = fixture();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedSource medium = failing(image, c.bad);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    CarveOptions options{65'536, 4'096, {}};
    options.on_progress = [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    ASSERT_TRUE(carve_source(medium, options).has_value());
    ASSERT_FALSE(calls.empty());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_LE(calls[i].first, calls[i].second) << "call " << i;
      if (i > 0) {
        EXPECT_GE(calls[i].first, calls[i - 1].first) << "call " << i;
      }
      // Once done is said, nothing more is counted.
      if (i > 0 && calls[i - 1].first == calls[i - 1].second) {
        EXPECT_EQ(calls[i], calls[i - 1]) << "call " << i << " goes on after done";
      }
    }
    EXPECT_EQ(calls.back().first, calls.back().second);
    if (c.bad.empty()) {
      EXPECT_EQ(calls.back().second, kImageSize);
    } else {
      // The bad bytes are read once more each and carved again at the end.
      std::uint64_t bad_bytes = 0;
      for (const auto& r : c.bad) bad_bytes += r.length();
      EXPECT_GE(calls.back().second, kImageSize + bad_bytes);
      const auto past_source =
          std::count_if(calls.begin(), calls.end(), [](const auto& p) { return p.first > kImageSize; });
      EXPECT_GE(past_source, 2);
    }
  }
}

TEST(FailingMedia, AStoppedJobStillFailsTheCarve) {
  const data_recovery::core::MemoryBlockSource memory(fixture());
  data_recovery::core::JobContext job;
  job.request_stop();
  const data_recovery::core::CancellableSource source(memory, job);
  auto carved = carve_source(source, CarveOptions{});
  ASSERT_FALSE(carved.has_value());
  EXPECT_FALSE(data_recovery::core::is_unreadable_error(carved.error()));
}

}  // namespace
