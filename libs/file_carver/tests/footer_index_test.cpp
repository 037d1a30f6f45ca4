// The footer search shared between candidates against the search of each
// candidate alone, at limits, window edges and unreadable bytes.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "../src/footer_index.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;
using data_recovery::file_carver::carve_with_footer;
using data_recovery::file_carver::detail::FooterIndex;
using data_recovery::file_carver::detail::kFooterWindow;

// Candidate positions as a chunked scan asks for them: rising through each
// chunk, then stepping back by the overlap into the next.
std::vector<std::uint64_t> chunked_starts(std::uint64_t from, std::uint64_t to, std::uint64_t chunk,
                                          std::uint64_t overlap, std::uint64_t stride) {
  std::vector<std::uint64_t> starts;
  for (std::uint64_t c = from; c < to; c += chunk - overlap) {
    for (std::uint64_t s = c; s < std::min(c + chunk, to); s += stride) starts.push_back(s);
  }
  return starts;
}

struct Case {
  std::string name;
  Bytes image;
  std::set<std::uint64_t> bad;
  Bytes footer;
  std::uint64_t base;
  std::uint64_t limit;
  std::vector<std::uint64_t> starts;
};

// Asks the shared search and the lone search at every start; where the shared
// one answers, both agree, and so do the starts it says carve nothing. Returns how many it answered.
std::size_t compare(const Case& c) {
  const auto source = bad_byte_source(c.image, c.bad);
  FooterIndex index(source, c.footer, c.base, c.limit);
  std::size_t known = 0;
  for (std::uint64_t start : c.starts) {
    const auto answer = index.size_at(start);
    auto alone = carve_with_footer(source, start, c.footer, c.base, c.limit);
    const std::optional<std::uint64_t> expected = alone ? std::optional(alone->first) : std::nullopt;
    if (c.bad.empty()) {
      EXPECT_TRUE(answer.known) << c.name << " at " << start;
    }
    if (!answer.known) continue;
    ++known;
    EXPECT_EQ(answer.size, expected) << c.name << " at " << start;
    if (answer.size != expected) break;
    // The starts said to carve nothing as well: the next one and the last
    // one, where an answer one byte too far reaches a footer.
    if (!answer.size && answer.none_until > start) {
      const std::uint64_t last = std::min<std::uint64_t>(answer.none_until - 1, c.image.size() - 1);
      for (std::uint64_t quiet : {std::min(start + 1, last), last}) {
        EXPECT_FALSE(carve_with_footer(source, quiet, c.footer, c.base, c.limit).has_value())
            << c.name << " at " << quiet << ", quiet from " << start << " to " << answer.none_until;
      }
    }
  }
  return known;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const Bytes jpeg_end = kJpegEnd;
  const Bytes pdf_end = text("%%EOF");

  // Footers far apart, side by side, overlapping one another, and a flood of
  // them, against a limit of 100 bytes: candidates just in and just out of
  // reach of each.
  {
    Bytes image = filler(3'000);
    for (std::size_t at : {150, 152, 400, 401, 1'200, 2'990}) put(image, at, jpeg_end);
    Bytes flood;
    for (int i = 0; i < 40; ++i) flood = flood + bytes({0xFF, 0xD9, 0xD9});  // FF D9 D9 FF D9 D9 ...
    put(image, 2'000, flood);
    for (const auto& [chunk, overlap] : {std::pair<std::uint64_t, std::uint64_t>{3'000, 0}, {64, 40}, {500, 100}}) {
      out.push_back({"limit 100, chunks " + std::to_string(chunk),
                     image,
                     {},
                     jpeg_end,
                     2,
                     100,
                     chunked_starts(0, 3'000, chunk, overlap, 1)});
    }
    out.push_back({"limit 1", image, {}, jpeg_end, 2, 1, chunked_starts(0, 3'000, 64, 8, 1)});
    out.push_back({"limit 2", image, {}, jpeg_end, 2, 2, chunked_starts(0, 3'000, 64, 8, 1)});
  }
  // Footers near the lone search's window edges.
  {
    Bytes image = filler(3 * kFooterWindow);
    for (std::uint64_t at : {kFooterWindow - 6, kFooterWindow - 4, kFooterWindow + 1, 2 * kFooterWindow - 10}) {
      put(image, at, pdf_end);
    }
    std::vector<std::uint64_t> starts;
    for (std::uint64_t s = 0; s < 12; ++s) starts.push_back(s);
    for (std::uint64_t s = kFooterWindow - 20; s < kFooterWindow + 12; ++s) starts.push_back(s);
    out.push_back({"window edges", image, {}, pdf_end, 5, 52'428'800, starts});
    // An unreadable byte inside the lone search's window just past the
    // footer, and one just outside it.
    for (std::uint64_t bad : {kFooterWindow + 2, kFooterWindow + 3, kFooterWindow + 40, 2 * kFooterWindow + 200}) {
      out.push_back({"bad byte at " + std::to_string(bad), image, {bad}, pdf_end, 5, 52'428'800, starts});
    }
  }
  // Random bytes with footers and unreadable bytes strewn over them.
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    Bytes image = random_bytes(20'000, seed);
    for (int i = 0; i < 30; ++i) put(image, rng() % 19'990, pdf_end);
    std::set<std::uint64_t> bad;
    for (int i = 0; i < 3; ++i) bad.insert(rng() % 20'000);
    const auto starts = chunked_starts(0, 20'000, 700 + seed * 50, 150, 1 + seed % 3);
    out.push_back({"strewn " + std::to_string(seed), image, {}, pdf_end, 5, 300 * seed, starts});
    out.push_back({"strewn bad " + std::to_string(seed), image, bad, pdf_end, 5, 300 * seed, starts});
  }
  return out;
}

TEST(FooterIndex, AgreesWithTheLoneSearch) {
  // A read that meets an unreadable byte leaves that candidate to its own
  // search, and reads ahead may meet one well before the candidate would;
  // still some candidates of the damaged sources must be answered, or the
  // comparison there says nothing.
  std::size_t known_with_bad_bytes = 0;
  for (const Case& c : cases()) {
    const std::size_t known = compare(c);
    if (!c.bad.empty()) known_with_bad_bytes += known;
  }
  EXPECT_GT(known_with_bad_bytes, 1'000U);
}

}  // namespace
