/*
 * Finds the positions in a buffer where a carved format's signature may begin, by looking for two
 * adjacent signature bytes. The format table is reduced to distinct byte pairs, and the filter's
 * constructor packs these into an exact bitmap and into nibble tables shared by eight buckets. A
 * search takes the widest vector step the processor has, or else goes position by position. Vector
 * hits are confirmed by the same candidate test as the scalar search, so a loose bucket costs time
 * rather than wrong answers. The free functions share one filter, built on first use.
 */
#include "signature_scan.hpp"

#include <algorithm>
#include <bit>
#include <climits>

#include "data_recovery/file_carver/formats.hpp"

namespace data_recovery::file_carver::detail {

// Bit i of skip leaves out row i of carved_formats(). Each signature used must have at least two
// bytes.
std::vector<SignaturePair> table_pairs(RowMask skip) {
  std::vector<SignaturePair> pairs;
  const auto formats = carved_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if ((skip & (RowMask{1} << i)) != 0) continue;
    const auto& f = formats[i];
    const SignaturePair pair{f.signature[0], f.signature[1], f.signature_at, f.signature_at + f.signature.size()};
    const auto same = std::find_if(pairs.begin(), pairs.end(), [&](const SignaturePair& p) {
      return p.first == pair.first && p.second == pair.second && p.at == pair.at;
    });
    if (same == pairs.end()) {
      pairs.push_back(pair);
    } else {
      // Rows sharing a pair keep the smaller need: with signatures of 4 and 8 bytes at offset 0 it
      // is 4, as the shorter one still fits where the longer does not.
      same->needs = std::min(same->needs, pair.needs);
    }
  }
  return pairs;
}

namespace {

// The byte pairs a bucket lets through: each nibble table accepts every
// combination of the nibbles put into it.
struct Bucket {
  std::uint16_t first_low = 0;  // bit n: low nibble n of a first byte
  std::uint16_t first_high = 0;
  std::uint16_t second_low = 0;
  std::uint16_t second_high = 0;

  // The pair 50 4B sets bits 0, 5, 11 and 4 of the four masks in turn. Adding first bytes 12 and
  // 34 also lets 14 and 32 through, since the nibbles are no longer tied together.
  void add(const SignaturePair& pair) {
    first_low = static_cast<std::uint16_t>(first_low | 1U << (pair.first & 0x0F));
    first_high = static_cast<std::uint16_t>(first_high | 1U << (pair.first >> 4));
    second_low = static_cast<std::uint16_t>(second_low | 1U << (pair.second & 0x0F));
    second_high = static_cast<std::uint16_t>(second_high | 1U << (pair.second >> 4));
  }
  [[nodiscard]] Bucket joined(const Bucket& other) const {
    return {static_cast<std::uint16_t>(first_low | other.first_low),
            static_cast<std::uint16_t>(first_high | other.first_high),
            static_cast<std::uint16_t>(second_low | other.second_low),
            static_cast<std::uint16_t>(second_high | other.second_high)};
  }
  // How many of the 65,536 pairs pass.
  [[nodiscard]] unsigned passed() const {
    // The four nibbles are tested independently, so the counts multiply; full masks give 16 x 16 x
    // 16 x 16 = 65,536.
    return static_cast<unsigned>(std::popcount(first_low) * std::popcount(first_high) * std::popcount(second_low) *
                                 std::popcount(second_high));
  }
};

// How many of the 65,536 pairs pass some bucket: for each first byte, the
// second bytes of the buckets that let it through, joined.
unsigned passed_any(const std::vector<Bucket>& buckets) {
  // One 256-bit set of accepted second bytes per bucket, in four words.
  std::vector<std::array<std::uint64_t, 4>> seconds(buckets.size());
  for (std::size_t k = 0; k < buckets.size(); ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      if ((buckets[k].second_low >> (b & 15U) & 1U) != 0 && (buckets[k].second_high >> (b >> 4U) & 1U) != 0) {
        seconds[k][b / 64] |= 1ULL << (b % 64);
      }
    }
  }
  unsigned total = 0;
  for (unsigned a = 0; a < 256; ++a) {
    std::array<std::uint64_t, 4> any{};
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      if ((buckets[k].first_low >> (a & 15U) & 1U) == 0 || (buckets[k].first_high >> (a >> 4U) & 1U) == 0) continue;
      // Joining the sets before counting makes a pair accepted by two buckets count once; a sum of
      // passed() would count it twice.
      for (std::size_t w = 0; w < 4; ++w) any[w] |= seconds[k][w];
    }
    for (const std::uint64_t w : any) total += static_cast<unsigned>(std::popcount(w));
  }
  return total;
}

Bucket bucket_of(const std::vector<SignaturePair>& members) {
  Bucket bucket;
  for (const auto& pair : members) bucket.add(pair);
  return bucket;
}

}  // namespace

PairFilter::PairFilter(const std::vector<SignaturePair>& pairs) : near_(65'536 / 64, 0) {
  // Pairs at the position go to 8 buckets. Each starts in a bucket of its
  // own; while there are more than 8, the two whose union lets the fewest
  // more pairs through are joined, so that random data hits few pairs that
  // are not there.
  std::vector<Bucket> buckets;
  std::vector<std::vector<SignaturePair>> members;  // the pairs of each bucket
  for (const auto& pair : pairs) {
    if (pair.at == 0) {
      // One bit for each of the 65,536 pairs: 50 4B is 20,555, so bit 11 of word 321.
      near_[(pair.first << 8 | pair.second) / 64] |= 1ULL << ((pair.first << 8 | pair.second) % 64);
      Bucket bucket;
      bucket.add(pair);
      buckets.push_back(bucket);
      members.push_back({pair});
    } else if (tables_.far_count < kMostFarPairs && pair.at + 2 <= kFurthestPair) {
      tables_.far[tables_.far_count++] = pair;
      // The vector loop sizes its reads by reach. A pair at 257 gives 259, so a 32-wide step needs
      // 290 bytes: its last load starts at 258.
      tables_.reach = std::max(tables_.reach, pair.at + 2);
    }
  }
  constexpr std::size_t kBuckets = 8;
  while (buckets.size() > kBuckets) {
    std::size_t best_a = 0;
    std::size_t best_b = 1;
    long best_cost = LONG_MAX;
    for (std::size_t a = 0; a < buckets.size(); ++a) {
      for (std::size_t b = a + 1; b < buckets.size(); ++b) {
        // Joined buckets may share pairs, so the cost can be below zero.
        const long cost = static_cast<long>(buckets[a].joined(buckets[b]).passed()) -
                          static_cast<long>(buckets[a].passed()) - static_cast<long>(buckets[b].passed());
        if (cost < best_cost) {
          best_cost = cost;
          best_a = a;
          best_b = b;
        }
      }
    }
    buckets[best_a] = buckets[best_a].joined(buckets[best_b]);
    // best_b is above best_a, so erasing it leaves best_a's index valid. The same erase on members
    // keeps the two lists in step.
    buckets.erase(buckets.begin() + static_cast<std::ptrdiff_t>(best_b));
    members[best_a].insert(members[best_a].end(), members[best_b].begin(), members[best_b].end());
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(best_b));
  }
  // The joins are chosen one at a time; moving single pairs to another
  // bucket afterwards, while that lets fewer pairs through in all, mends
  // what an early join spoilt for later ones.
  constexpr int kMostSweeps = 16;
  unsigned best = passed_any(buckets);
  for (int sweep = 0; sweep < kMostSweeps; ++sweep) {
    bool moved = false;
    for (std::size_t from = 0; from < members.size(); ++from) {
      // A bucket's last pair stays put, so no bucket is emptied.
      for (std::size_t i = 0; i < members[from].size() && members[from].size() > 1; ++i) {
        for (std::size_t to = 0; to < members.size(); ++to) {
          if (to == from) continue;
          std::vector<Bucket> trial = buckets;
          std::vector<SignaturePair> rest = members[from];
          rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i));
          // Rebuilt from the remaining pairs, because a mask bit may belong to several of them and
          // cannot simply be cleared.
          trial[from] = bucket_of(rest);
          trial[to] = buckets[to];
          trial[to].add(members[from][i]);
          const unsigned passed = passed_any(trial);
          // Only a strict gain is taken, so the total keeps falling and the moves cannot go round
          // in circles.
          if (passed < best) {
            best = passed;
            members[to].push_back(members[from][i]);
            members[from] = std::move(rest);
            buckets = std::move(trial);
            moved = true;
            // The pair has left this bucket, so index i no longer names it and no further target
            // may be tried.
            break;
          }
        }
      }
    }
    // Then two pairs of two buckets trade places.
    for (std::size_t x = 0; x < members.size() && !moved; ++x) {
      // Trades are tried only when the sweep moved no single pair, and the first gain ends them,
      // so the next sweep tries single moves again.
      for (std::size_t y = x + 1; y < members.size() && !moved; ++y) {
        for (std::size_t i = 0; i < members[x].size() && !moved; ++i) {
          for (std::size_t j = 0; j < members[y].size() && !moved; ++j) {
            std::vector<SignaturePair> mx = members[x];
            std::vector<SignaturePair> my = members[y];
            std::swap(mx[i], my[j]);
            std::vector<Bucket> trial = buckets;
            trial[x] = bucket_of(mx);
            trial[y] = bucket_of(my);
            const unsigned passed = passed_any(trial);
            if (passed < best) {
              best = passed;
              members[x] = std::move(mx);
              members[y] = std::move(my);
              buckets = std::move(trial);
              moved = true;
            }
          }
        }
      }
    }
    if (!moved) break;
  }
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    // Bucket b owns bit b in all four tables, hence at most 8 buckets to a byte. A position hits
    // when some bit survives the AND of its four lookups.
    const auto bit = static_cast<std::uint8_t>(1U << b);
    for (unsigned n = 0; n < 16; ++n) {
      if ((buckets[b].first_low >> n & 1U) != 0) tables_.first_low[n] |= bit;
      if ((buckets[b].first_high >> n & 1U) != 0) tables_.first_high[n] |= bit;
      if ((buckets[b].second_low >> n & 1U) != 0) tables_.second_low[n] |= bit;
      if ((buckets[b].second_high >> n & 1U) != 0) tables_.second_high[n] |= bit;
    }
  }
}

// Returns n when nothing is found, also for from at or past n. The vector loops finish here, on
// the tail too short for a whole step.
std::size_t PairFilter::next_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from) const {
  for (std::size_t p = from; p < n; ++p) {
    if (candidate(bytes, n, p)) return p;
  }
  return n;
}

#if defined(__x86_64__) || defined(__i386__)
bool avx2_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool ssse3_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
#endif

std::size_t PairFilter::next(const std::uint8_t* bytes, std::size_t n, std::size_t from) const {
#if defined(__x86_64__) || defined(__i386__)
  // The processor is asked once, on the first call, and the answer is kept.
  static const bool avx2 = avx2_available();
  static const bool ssse3 = ssse3_available();
  // AVX2 goes first: processors that have it also have SSSE3, so the other order would never reach
  // the wider step.
  if (avx2) return next_candidate_avx2(*this, bytes, n, from);
  if (ssse3) return next_candidate_ssse3(*this, bytes, n, from);
#endif
  return next_scalar(bytes, n, from);
}

const PairFilter& full_filter() {
  // Built once, even when threads race to the first call, which spares later searches the costly
  // bucket search. A skip mask of 0 takes in every row.
  static const PairFilter filter(table_pairs(0));
  return filter;
}

std::size_t next_candidate(const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  return full_filter().next(bytes, n, from);
}

std::size_t next_candidate_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  return full_filter().next_scalar(bytes, n, from);
}

}  // namespace data_recovery::file_carver::detail
