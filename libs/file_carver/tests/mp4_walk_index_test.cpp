// The MP4 box walk shared between candidates against the walk of each
// candidate alone: floods of boxes, walks that run into the source's end,
// chains that interleave, the 100 MiB limit and unreadable bytes.

#include <gtest/gtest.h>

#include <string>

#include "../src/mp4_walk_index.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;
using data_recovery::file_carver::mp4_size;
using data_recovery::file_carver::detail::Mp4WalkIndex;

Bytes repeated(const Bytes& piece, std::size_t n) {
  Bytes out;
  while (out.size() < n) out = out + piece;
  out.resize(n);
  return out;
}

// Every position with "ftyp" at 4, in the order a chunked scan asks, with
// each chunk stepping back into the one before.
std::vector<std::uint64_t> ftyp_starts(const BlockSource& source, std::uint64_t chunk, std::uint64_t overlap) {
  std::vector<std::uint64_t> starts;
  const std::uint64_t n = source.size();
  Bytes head(8);
  for (std::uint64_t c = 0; c < n; c += chunk - overlap) {
    for (std::uint64_t s = c; s < std::min(c + chunk, n); ++s) {
      if (n - s < 8 || !source.read_at(s, head)) continue;
      if (head[4] == 'f' && head[5] == 't' && head[6] == 'y' && head[7] == 'p') starts.push_back(s);
    }
  }
  return starts;
}

// Asks both walks at every start; where the shared one answers they agree.
std::size_t compare(const BlockSource& source, const std::vector<std::uint64_t>& starts, const std::string& what,
                    bool whole_reads) {
  Mp4WalkIndex index(source);
  std::size_t known = 0;
  for (std::uint64_t start : starts) {
    const auto answer = index.size_at(start);
    if (whole_reads) {
      EXPECT_TRUE(answer.known) << what << " at " << start;
    }
    if (!answer.known) continue;
    ++known;
    const auto alone = mp4_size(source, start);
    EXPECT_EQ(answer.size, alone) << what << " at " << start;
    if (answer.size != alone) break;
  }
  return known;
}

TEST(Mp4WalkIndex, AgreesWithTheLoneWalk) {
  const Bytes ftyp16 = box(16, "ftyp", 8);
  struct Row {
    std::string name;
    Bytes image;
  };
  const std::vector<Row> rows = {
      {"box flood", repeated(ftyp16, 5'000)},
      {"box flood ending whole", repeated(ftyp16, 4'992) + filler(8, 0)},
      {"last box past the end", repeated(ftyp16, 4'992) + box(64, "mdat", 8)},
      {"header in the last 16 bytes", repeated(ftyp16, 4'992) + box(64, "mdat", 4)},
      // Boxes of 16 bytes with "ftyp" every 8: two chains side by side.
      {"two chains", repeated(be32(16) + text("ftyp"), 5'000) + box(64, "mdat", 8)},
      {"three chains", repeated(be32(24) + text("ftyp"), 5'000) + box(64, "mdat", 8)},
      // Chains that end at a bad type now and then, and 64-bit sizes.
      {"broken chains",
       [&] {
         Bytes b = repeated(ftyp16, 6'000);
         for (std::size_t at = 1'000; at < 6'000; at += 1'328) put(b, at + 4, text("f\x01yp"));
         put(b, 2'400, be32(1) + text("ftyp") + be64(40));
         put(b, 3'200, be32(1) + text("ftyp") + be64(0xFFFFFFFFFFFFFFF0ULL));
         return b;
       }()},
      {"random", random_bytes(4'000, 3) + repeated(ftyp16, 1'000) + random_bytes(100, 4)},
      // Complete movies: what follows the moov and the mdat ends them when it
      // is no top-level box or runs past the end, so the state counts too.
      {"movies then a box past the end",
       repeated(ftyp16 + box(16, "moov", 8) + box(16, "mdat", 8), 4'800) + box(64, "Zq7x", 8)},
      {"movies each ended by an unknown box",
       repeated(ftyp16 + box(16, "mdat", 8) + box(16, "moov", 8) + box(16, "Zq7x", 8), 6'400)},
      {"moov only, then a box past the end", repeated(ftyp16 + box(16, "moov", 8), 4'800) + box(64, "free", 8)},
  };
  for (const Row& row : rows) {
    const auto source = bad_byte_source(row.image);
    for (const auto& [chunk, overlap] :
         {std::pair<std::uint64_t, std::uint64_t>{64, 8}, {1'024, 1'000}, {262'144, 4'096}}) {
      const auto starts = ftyp_starts(source, chunk, overlap);
      ASSERT_FALSE(starts.empty()) << row.name;
      compare(source, starts, row.name, true);
    }
  }
}

TEST(Mp4WalkIndex, LimitStopsWalksThatShareAnEnd) {
  // Boxes of 10 MiB over 250 MiB: every walk ends at the source's end, but a
  // walk from the start is stopped by its 100 MiB limit first, at a box that
  // depends on where it started.
  constexpr std::uint64_t kBox = 10 * 1'048'576 + 8;
  SparseSource source(25 * kBox + 100, 0x00);
  std::vector<std::uint64_t> starts;
  for (std::uint64_t i = 0; i < 25; ++i) {
    source.place(i * kBox, be32(static_cast<std::uint32_t>(kBox)) + text("ftyp"));
    starts.push_back(i * kBox);
  }
  // Walked from the last box first, so the ends are known when the earlier
  // ones are asked.
  std::vector<std::uint64_t> backwards(starts.rbegin(), starts.rend());
  compare(source, backwards, "backwards", true);
  compare(source, starts, "forwards", true);
}

TEST(Mp4WalkIndex, UnreadableBytesLeaveCandidatesToTheirOwnWalk) {
  const Bytes image = repeated(box(16, "ftyp", 8), 40'000) + box(64, "mdat", 8);
  std::size_t known = 0;
  for (std::uint64_t bad : {std::uint64_t{9'000}, std::uint64_t{30'007}, std::uint64_t{39'999}}) {
    const auto source = bad_byte_source(image, {bad});
    known += compare(source, ftyp_starts(source, 4'096, 512), "bad byte at " + std::to_string(bad), false);
  }
  EXPECT_GT(known, 1'000U);
}

}  // namespace
