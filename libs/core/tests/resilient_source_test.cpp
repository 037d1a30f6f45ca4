/*
 * Runs a ResilientSource over a scripted medium whose reads fail in chosen byte ranges, and checks
 * the delivered bytes, the recorded bad sectors and the number of reads the medium saw. A failed
 * read is repeated sector by sector; what still fails is zero-filled and entered in the
 * BadSectorMap given to the source, and later reads consult that map instead of the medium. Tests
 * therefore declare the medium, then the map, then the source that refers to both. Other errors,
 * short reads, fast reads and reads from several threads are covered separately.
 */
#include "data_recovery/core/resilient_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>
#include <variant>
#include <vector>

#include "data_recovery/core/job.hpp"
#include "data_recovery/core/slice_source.hpp"
#include "data_recovery/testing/sources.hpp"

namespace {

using namespace data_recovery::core;
using data_recovery::testing::Bytes;
using data_recovery::testing::random_bytes;
using data_recovery::testing::ScriptedSource;
using Ranges = std::vector<ByteInterval>;

// How many reads of `medium` touched the byte at `at`.
int reads_of(const ScriptedSource& medium, std::uint64_t at) {
  // The log holds failed calls as well as good ones. Each call covers the half-open range from
  // offset to offset + length, so a read ending at `at` does not count.
  const auto& calls = medium.log.calls;
  return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                        [&](const auto& c) { return c.offset <= at && at < c.offset + c.length; }));
}

// A medium of `size` bytes whose reads fail where they touch `bad`, reporting
// `sector` as its sector size (0: none).
ScriptedSource failing(std::size_t size, const Ranges& bad, std::uint32_t sector = 512) {
  ScriptedSource source(random_bytes(size, 16));
  source.sector_size = sector;
  for (const auto& r : bad) source.fail_ranges.push_back({r.begin, r.end});
  return source;
}

// The expected bytes of a read: the source's, with zeros in `unreadable`.
Bytes expected_bytes(const Bytes& data, ByteInterval read, const Ranges& unreadable) {
  Bytes out(data.begin() + static_cast<std::ptrdiff_t>(read.begin),
            data.begin() + static_cast<std::ptrdiff_t>(read.end));
  // Both ranges are in source positions, so read.begin is subtracted, and each unreadable range
  // must lie inside the read. For the read 1300-4300, the range 4096-4300 clears bytes 2796 to
  // 2999 of the result.
  for (const auto& r : unreadable) {
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(r.begin - read.begin),
              out.begin() + static_cast<std::ptrdiff_t>(r.end - read.begin), 0);
  }
  return out;
}

TEST(ResilientSource, ZeroFillsAndMapsExactlyTheSectorsThatFail) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t sector;
    Ranges bad;         // what the medium fails
    ByteInterval read;  // what is asked for
    Ranges unreadable;  // what the read cannot deliver
    // Whole sectors, where `unreadable` is cut to the read: a read from 1300 over bad bytes
    // 1024-2048 reports 1300-2048 but records 1024-2048.
    Ranges map;         // the sectors recorded
  };
  const Case cases[] = {
      {"clean read", 8192, 512, {}, {0, 8192}, {}, {}},
      {"bad range away from the read", 8192, 512, {{4096, 4608}}, {0, 4096}, {}, {}},
      {"one bad sector in the middle", 8192, 512, {{1024, 1536}}, {0, 8192}, {{1024, 1536}}, {{1024, 1536}}},
      {"two runs",
       16384,
       512,
       {{512, 1536}, {8192, 9216}},
       {0, 16384},
       {{512, 1536}, {8192, 9216}},
       {{512, 1536}, {8192, 9216}}},
      {"read starts and ends inside bad sectors",
       8192,
       512,
       {{1024, 2048}, {4096, 4608}},
       {1300, 4300},
       {{1300, 2048}, {4096, 4300}},
       {{1024, 2048}, {4096, 4608}}},
      {"a fault smaller than a sector costs the whole sector",
       8192,
       512,
       {{1100, 1101}},
       {0, 8192},
       {{1024, 1536}},
       {{1024, 1536}}},
      {"4096-byte sectors", 32768, 4096, {{8192, 8193}}, {0, 32768}, {{8192, 12288}}, {{8192, 12288}}},
      {"no sector size reported means 512", 4096, 0, {{2048, 2049}}, {0, 4096}, {{2048, 2560}}, {{2048, 2560}}},
      {"last sector cut short by the source's end",
       1300,
       512,
       {{1200, 1300}},
       {0, 1300},
       {{1024, 1300}},
       {{1024, 1300}}},
      {"every sector bad", 2048, 512, {{0, 2048}}, {0, 2048}, {{0, 2048}}, {{0, 2048}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedSource scripted = failing(c.size, c.bad, c.sector);
    BadSectorMap map;
    const ResilientSource source(scripted, map);
    // Filled with a non-zero byte, so zeros in the result must have been written by the read.
    Bytes buffer(c.read.length(), 0xEE);
    const auto got = source.read_resilient(c.read.begin, buffer);
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->bytes_read, buffer.size());
    EXPECT_EQ(got->unreadable, c.unreadable);
    EXPECT_EQ(map.bad_ranges(), c.map);
    EXPECT_EQ(buffer, expected_bytes(scripted.bytes(), c.read, c.unreadable));
    // A clean read is one read; a failed one adds one read per sector.
    const std::uint32_t sector = c.sector == 0 ? 512 : c.sector;
    const std::uint64_t first = c.read.begin / sector;
    // Rounded up to one past the last sector touched. For 1300-4300 with 512-byte sectors, first
    // is 2 and last is 4811 / 512 = 9, so seven sectors are retried and eight reads are expected
    // in total.
    const std::uint64_t last = (c.read.end + sector - 1) / sector;
    EXPECT_EQ(scripted.reads, c.unreadable.empty() ? 1u : 1u + (last - first));
  }
}

TEST(ResilientSource, NeverReadsASectorMoreThanTwice) {
  const ScriptedSource scripted = failing(64 * 1024, {{4096, 5120}, {30000, 30001}, {60000, 62000}});
  BadSectorMap map;
  const ResilientSource source(scripted, map);
  // Overlapping reads of many sizes, each repeated, as readers revisit metadata.
  const ByteInterval reads[] = {{0, 65536}, {4000, 6000},   {4608, 4609},   {29000, 31000},
                                {0, 65536}, {59000, 65536}, {30208, 30720}, {0, 8192}};
  for (const auto& r : reads) {
    Bytes buffer(r.length());
    const auto got = source.read_resilient(r.begin, buffer);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(buffer, expected_bytes(scripted.bytes(), r, got->unreadable));
    // A repeated read must report the same damage as the one that found it, although the medium is
    // no longer asked for those sectors.
    EXPECT_EQ(got->unreadable, map.overlaps(r));
  }
  EXPECT_EQ(map.bad_ranges(), (Ranges{{4096, 5120}, {29696, 30208}, {59904, 62464}}));
  for (const auto& bad : map.bad_ranges()) {
    for (std::uint64_t at = bad.begin; at < bad.end; at += 512) {
      // One touch by the larger read that failed and one by the single-sector retry; after that
      // the map has to keep reads away.
      EXPECT_LE(reads_of(scripted, at), 2) << "sector at " << at;
    }
  }
  // The read set holds exactly the bytes delivered from the medium.
  for (const auto& row : map.rows(scripted.size())) {
    // The first read covered the whole medium, so no stretch may still have the status '?'.
    EXPECT_NE(row.status, '?') << row.pos;
  }
}

TEST(ResilientSource, PlainReadsSucceedWithZerosWhereTheMediumFails) {
  const ScriptedSource scripted = failing(4096, {{512, 1024}});
  BadSectorMap map;
  const ResilientSource source(scripted, map);
  Bytes buffer(4096, 0xEE);
  const auto got = source.read_at(0, buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes_read, 4096u);
  EXPECT_EQ(buffer, expected_bytes(scripted.bytes(), {0, 4096}, {{512, 1024}}));
  EXPECT_EQ(source.size(), 4096u);
  // 4096 / 512 = 8: good sectors of the failed read are counted too, not just the bad one.
  EXPECT_EQ(source.sector_retries(), 8u);
}

TEST(ResilientSource, PassesOnErrorsThatAreNotUnreadableSectors) {
  const ScriptedSource scripted = failing(4096, {{512, 1024}});
  BadSectorMap map;
  const ResilientSource source(scripted, map);
  Bytes buffer(512);
  // 4000 + 512 runs past the size of 4096.
  const auto out_of_range = source.read_resilient(4000, buffer);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_TRUE(std::holds_alternative<read_errors::OutOfRange>(out_of_range.error().kind));
  Bytes empty;
  EXPECT_FALSE(source.read_resilient(0, empty).has_value());

  // A job stopped in the middle of the retries ends the read rather than
  // marking good sectors bad.
  JobContext job;
  // The stop is set before the read starts, so the cancellation error has to come through as it
  // is.
  job.request_stop();
  const CancellableSource cancelled(scripted, job);
  BadSectorMap untouched;
  const ResilientSource stopped(cancelled, untouched);
  Bytes all(4096);
  const auto got = stopped.read_resilient(0, all);
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(is_unreadable_error(got.error()));
  // A sector recorded here by mistake would be zero-filled in later reads without being tried
  // again.
  EXPECT_EQ(untouched.bad_range_count(), 0u);
}

TEST(ResilientSource, AShortReadIsPassedOnNotTakenForDamage) {
  ScriptedSource scripted = failing(8192, {{6144, 6656}});
  scripted.cap_at[0] = 1000;  // the first read delivers part, the next one the rest
  scripted.cap_at[4096] = 0;  // the medium ends early here
  BadSectorMap map;
  const ResilientSource source(scripted, map);
  Bytes buffer(2048);
  const auto first = source.read_resilient(0, buffer);
  ASSERT_TRUE(first.has_value());
  // The 1000 bytes of the first read are continued from offset 1000 until the buffer is full.
  EXPECT_EQ(first->bytes_read, 2048u);
  EXPECT_EQ(buffer, expected_bytes(scripted.bytes(), {0, 2048}, {}));
  Bytes tail(4096);
  const auto second = source.read_resilient(4096, tail);
  ASSERT_TRUE(second.has_value());
  // Zero bytes is a success here, and the map stays empty although the requested span includes the
  // failing range 6144-6656.
  EXPECT_EQ(second->bytes_read, 0u);
  EXPECT_EQ(map.bad_range_count(), 0u);
}

TEST(ResilientSource, ThreadsReadingTogetherAgreeOnTheMap) {
  const ScriptedSource scripted = failing(256 * 1024, {{10000, 10001}, {100000, 103000}, {200000, 200512}});
  BadSectorMap map;
  const ResilientSource source(scripted, map);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The threads start 4096 bytes apart and step by 16384, so their reads overlap. The odd
      // length makes reads end inside a sector, and the byte each thread leaves out between two
      // reads is covered by another thread.
      for (std::uint64_t at = static_cast<std::uint64_t>(t) * 4096; at < 256 * 1024; at += 16384) {
        Bytes buffer(16384 - 1);
        if (at + buffer.size() > 256 * 1024) buffer.resize(256 * 1024 - at);
        const auto got = source.read_resilient(at, buffer);
        // A failed ASSERT leaves only this thread's lambda; the other threads go on and the joins
        // still run.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(buffer, expected_bytes(scripted.bytes(), {at, at + buffer.size()}, got->unreadable));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Whole sectors whatever the thread order: byte 10000 lies in sector 19, which is 9728-10240.
  EXPECT_EQ(map.bad_ranges(), (Ranges{{9728, 10240}, {99840, 103424}, {199680, 200704}}));
}

}  // namespace

namespace {

TEST(ResilientSource, FastReadsGiveUpAtOnceAndLeaveTheAreaForLater) {
  const ScriptedSource medium = failing(8192, {{2048, 2560}});
  BadSectorMap map;
  const ResilientSource source(medium, map);
  Bytes buffer(4096, 0xEE);

  // One attempt, no sector retries, nothing recorded as bad yet.
  EXPECT_FALSE(source.read_fast(0, buffer).has_value());
  EXPECT_EQ(medium.reads, 1U);
  EXPECT_TRUE(map.bad_ranges().empty());
  ASSERT_TRUE(source.read_fast(4096, buffer).has_value());
  // The good half is recorded as its own row, separate from the first 4096 bytes whose fast read
  // failed.
  EXPECT_EQ(map.rows(8192).back(), (MapfileRow{4096, 4096, '+'}));

  // Coming back sector by sector reads each sector once more: the bad one is
  // not tried a third time, neither by this read nor by later ones.
  Bytes sector(512, 0xEE);
  for (std::uint64_t at = 0; at < 4096; at += 512) ASSERT_TRUE(source.read_at(at, sector).has_value());
  // The failed fast read and one single-sector read. The source has to remember that the fast read
  // failed here, or the small read could try the sector twice.
  EXPECT_EQ(reads_of(medium, 2048), 2);
  EXPECT_EQ(map.bad_ranges(), (Ranges{{2048, 2560}}));
  EXPECT_FALSE(source.read_fast(0, buffer).has_value());
  ASSERT_TRUE(source.read_at(0, buffer).has_value());
  // Still two: the fast read is refused and the ordinary read zero-fills from the map, neither
  // touching the bad sector.
  EXPECT_EQ(reads_of(medium, 2048), 2);
  EXPECT_EQ(buffer, expected_bytes(medium.bytes(), {0, 4096}, {{2048, 2560}}));
}

TEST(ResilientSource, UnreadableRangesReachThroughAWindowInItsPositions) {
  const ScriptedSource medium = failing(16384, {{4096, 5120}, {12288, 12800}});
  BadSectorMap map;
  const ResilientSource source(medium, map);
  Bytes all(16384, 0);
  // Ranges are known only once a read has met them, so the whole medium is read first.
  ASSERT_TRUE(source.read_at(0, all).has_value());
  const auto window = SliceSource::over(source, 4608, 8192);
  ASSERT_TRUE(window.has_value());
  // The window covers 4608-12800 of the source. The first bad range is cut to 4608-5120 and
  // shifted to 0-512; the second moves from 12288-12800 to 7680-8192.
  EXPECT_EQ(window->unreadable_in({0, 8192}), (Ranges{{0, 512}, {7680, 8192}}));
  EXPECT_EQ(source.unreadable_in({0, 16384}), (Ranges{{4096, 5120}, {12288, 12800}}));
  // The end is exclusive, so a query that stops at 7680 misses the range starting there.
  EXPECT_TRUE(window->unreadable_in({1024, 7680}).empty());
  EXPECT_EQ(unreadable_text(map.bad_ranges()), "unreadable sectors at bytes 4096-5120, 12288-12800");
  // A source without retries knows of no unreadable range.
  EXPECT_TRUE(medium.unreadable_in({0, 16384}).empty());
}

}  // namespace
