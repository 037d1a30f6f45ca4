/*
 * Tests the test helpers themselves, in memory and without any device or mount. The matcher tests
 * feed small std::expected results to each matcher, both where it must accept and where it must
 * refuse, and then read back its explanations. The source tests drive read_at, mostly from tables
 * of reads, and compare the outcome, the delivered count and the bytes with the source's own data,
 * then check the bookkeeping that the sources keep as they are read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"

namespace {

using data_recovery::testing::Bytes;
using data_recovery::testing::FailsWith;
using data_recovery::testing::HasValue;
using data_recovery::testing::ScriptedSource;
using data_recovery::testing::SparseSource;
using data_recovery::testing::Succeeds;
using ::testing::Not;

// The error type here is a plain string, so the matchers compare it directly; the display() path
// is covered by a separate test.
std::expected<int, std::string> ok(int v) { return v; }
std::expected<int, std::string> bad(std::string text) { return std::unexpected(std::move(text)); }

TEST(Matchers, TellValuesFromErrors) {
  EXPECT_THAT(ok(3), HasValue(3));
  EXPECT_THAT(ok(3), Not(HasValue(4)));
  EXPECT_THAT(ok(3), HasValue(::testing::Gt(2)));
  EXPECT_THAT(bad("boom"), Not(HasValue(3)));
  EXPECT_THAT(ok(3), Succeeds());
  EXPECT_THAT(bad("boom"), Not(Succeeds()));
  EXPECT_THAT(bad("boom"), FailsWith("boom"));
  // "boo" is a prefix of "boom", so this fails if the matcher compares anything less than the
  // whole text.
  EXPECT_THAT(bad("boom"), Not(FailsWith("boo")));
  EXPECT_THAT(ok(3), Not(FailsWith("boom")));
}

TEST(Matchers, ExplainWhatTheyFound) {
  ::testing::StringMatchResultListener wrong_value, failed, succeeded;
  // ExplainMatchResult is called directly because EXPECT_THAT would not let the test read the
  // listener's text back.
  EXPECT_FALSE(::testing::ExplainMatchResult(HasValue(4), ok(3), &wrong_value));
  EXPECT_EQ(wrong_value.str(), "holds 3");
  EXPECT_FALSE(::testing::ExplainMatchResult(HasValue(4), bad("boom"), &failed));
  EXPECT_EQ(failed.str(), "failed with \"boom\"");
  EXPECT_FALSE(::testing::ExplainMatchResult(FailsWith("boom"), ok(3), &succeeded));
  EXPECT_EQ(succeeded.str(), "succeeded");
}

TEST(Matchers, UseTheErrorsDisplayText) {
  ScriptedSource source(Bytes(16, 1));
  std::uint8_t buf[4];
  // The read of 4 bytes at 20 lies outside the 16-byte source. The expected text comes from an
  // equal error's display(), so rewording the message does not break this test.
  EXPECT_THAT(
      source.read_at(20, buf),
      FailsWith(data_recovery::core::ReadError{data_recovery::core::read_errors::OutOfRange{20, 4, 16}}.display()));
}

// `delivered` is compared only when `fails` is false.
struct ReadCase {
  const char* name;
  std::uint64_t offset;
  std::size_t length;
  bool fails;
  std::size_t delivered;
};

TEST(ScriptedSource, FailsReadsTouchingABadRangeAndCutsOthersShort) {
  ScriptedSource source(data_recovery::testing::random_bytes(4096, 7));
  source.fail_ranges = {{1024, 1536}};
  source.cap_at[3000] = 10;
  // The bad range is [1024, 1536): a read of 1024 at 512 overlaps it and fails whole, 1535 is its
  // last byte, and 1536 is already good. The read at 3000 is cut to 10 by `cap_at`, and 4000 + 200
  // = 4200 runs past the 4096 bytes.
  const ReadCase cases[] = {
      {"before the bad range", 0, 1024, false, 1024}, {"ends inside it", 512, 1024, true, 0},
      {"starts inside it", 1535, 1, true, 0},         {"just after it", 1536, 512, false, 512},
      {"a short read", 3000, 100, false, 10},         {"past the end", 4000, 200, true, 0},
  };
  for (const auto& c : cases) {
    Bytes buf(c.length, 0xEE);
    const auto r = source.read_at(c.offset, buf);
    ASSERT_EQ(!r.has_value(), c.fails) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->bytes_read, c.delivered) << c.name;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.delivered),
                           source.bytes().begin() + static_cast<std::ptrdiff_t>(c.offset)))
        << c.name;
    // The 0xEE fill shows that a short read leaves the rest of the buffer untouched. After a full
    // read this range is empty and the check passes.
    EXPECT_TRUE(std::all_of(buf.begin() + static_cast<std::ptrdiff_t>(c.delivered), buf.end(), [](std::uint8_t b) {
      return b == 0xEE;
    })) << c.name;
  }
  // Failed reads count too, because the counter goes up before the range is checked.
  EXPECT_EQ(source.reads, std::size(cases));
}

TEST(ScriptedSource, StopsShortBeforeAnUnreadableStretch) {
  // The flag changes only reads that start inside a stretch: they fail with EIO when it is false
  // and succeed with 0 bytes when it is true. Reads that run into a stretch are cut the same way
  // in both modes.
  for (const bool delivers_nothing : {false, true}) {
    SCOPED_TRACE(delivers_nothing ? "delivers nothing" : "fails");
    ScriptedSource source(data_recovery::testing::random_bytes(4096, 9));
    source.unreadable = {{1024, 1536}, {3000, 3100}};
    source.unreadable_delivers_nothing = delivers_nothing;
    // The read at 512 stops at 1024, giving 512 bytes. The read at 1536 starts at the end of the
    // first stretch, which no longer limits it, and would run to 3536; the second stretch cuts it
    // at 3000, giving 1464.
    const ReadCase cases[] = {
        {"before the stretch", 0, 1024, false, 1024},
        {"runs into it", 512, 1024, false, 512},
        {"runs across both", 1536, 2000, false, 3000 - 1536},
        {"starts at its first byte", 1024, 10, !delivers_nothing, 0},
        {"starts at its last byte", 1535, 100, !delivers_nothing, 0},
        {"starts at its end", 1536, 100, false, 100},
    };
    for (const auto& c : cases) {
      Bytes buf(c.length, 0xEE);
      const auto r = source.read_at(c.offset, buf);
      ASSERT_EQ(!r.has_value(), c.fails) << c.name;
      if (!r) continue;
      EXPECT_EQ(r->bytes_read, c.delivered) << c.name;
      EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(c.delivered),
                             source.bytes().begin() + static_cast<std::ptrdiff_t>(c.offset)))
          << c.name;
    }
  }
}

TEST(ScriptedSource, LogsEveryReadAndAnswersItsSectorSize) {
  ScriptedSource source(Bytes(1000, 0));
  EXPECT_EQ(source.logical_sector_size(), 512u);
  source.sector_size = 4096;
  EXPECT_EQ(source.logical_sector_size(), 4096u);
  Bytes buf(300);
  EXPECT_THAT(source.read_at(0, buf), Succeeds());
  EXPECT_THAT(source.read_at(800, buf), Not(Succeeds()));  // failed reads are logged too
  EXPECT_THAT(source.read_at(0, std::span(buf).first(10)), Succeeds());
  using data_recovery::testing::ReadCall;
  EXPECT_EQ(source.log.calls, (std::vector<ReadCall>{{0, 300}, {800, 300}, {0, 10}}));
  EXPECT_EQ(source.log.lengths(), (std::vector<std::size_t>{300, 300, 10}));
  EXPECT_EQ(source.log.largest(), 300u);
  // Grouped by start alone, so the reads of 300 and 10 bytes at offset 0 count together.
  EXPECT_EQ(source.log.per_offset(), (std::map<std::uint64_t, std::size_t>{{0, 2}, {800, 1}}));
}

TEST(SparseSource, PlacesPiecesOverTheBackground) {
  // A size of 1 TiB costs no such memory, since the source stores only the placed pieces.
  SparseSource source(std::uint64_t{1} << 40, 0x11);
  source.place(100, {1, 2, 3});
  Bytes buf(6);
  // The read covers 98 to 103, so the piece at 100 lands at index 2 with background on both sides.
  ASSERT_THAT(source.read_at(98, buf), Succeeds());
  EXPECT_EQ(buf, (Bytes{0x11, 0x11, 1, 2, 3, 0x11}));
  // Ends exactly at the source's size, the last position at which a 6-byte read is in range.
  ASSERT_THAT(source.read_at((std::uint64_t{1} << 40) - 6, buf), Succeeds());
  EXPECT_EQ(buf, Bytes(6, 0x11));
  EXPECT_EQ(source.log.lengths(), (std::vector<std::size_t>{6, 6}));
}

}  // namespace
