#pragma once
// The pre-filter of the chunk scan: it finds the next position at which a
// signature of the format table could start, so that the signature tests run
// only there. Each format contributes the first two bytes of its signature,
// at the place the signature sits; the vector paths test all of them at once
// through nibble tables (pairs share 8 buckets), so that more formats do not
// cost more per byte, and confirm each hit exactly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace data_recovery::file_carver::detail {

// One signature's first two bytes and where they sit from the file's start.
// A pair at the position counts where its two bytes are in the chunk; a pair
// further on only where its signature's end, `needs`, is (MP4's "ft" needs 8).
struct SignaturePair {
  std::uint8_t first = 0;
  std::uint8_t second = 0;
  std::size_t at = 0;
  std::size_t needs = 2;
};

// A set of the format table's rows: bit i for row i.
using RowMask = std::uint64_t;

// The signature pairs of the format table, leaving out those of the rows
// whose bits are set in `skip` unless a row kept has the same.
[[nodiscard]] std::vector<SignaturePair> table_pairs(RowMask skip);

class PairFilter {
 public:
  // The most bytes past a position that a pair may sit; the table's pairs lie within it.
  static constexpr std::size_t kFurthestPair = 8;
  // The most pairs that do not sit at the position itself (MP4's "ft" is one).
  static constexpr std::size_t kMostFarPairs = 4;

  explicit PairFilter(const std::vector<SignaturePair>& pairs);

  // Returns the first position p >= from at which some pair sits, inside
  // [0, n) as the pair requires, or n when there is none. It may name
  // positions where no signature matches (the tests decide) but never skips
  // one where a pair does.
  [[nodiscard]] std::size_t next(const std::uint8_t* bytes, std::size_t n, std::size_t from) const;

  // The same, one position at a time; the vector paths finish their tails with it.
  [[nodiscard]] std::size_t next_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from) const;
  // True when a pair sits at p (p < n). Defined here so that the vector
  // paths confirm their hits without a call.
  [[nodiscard]] bool candidate(const std::uint8_t* b, std::size_t n, std::size_t p) const {
    if (p + 2 <= n) {
      const unsigned key = static_cast<unsigned>(b[p]) << 8 | b[p + 1];
      if ((near_[key / 64] >> (key % 64) & 1U) != 0) return true;
    }
    for (std::size_t i = 0; i < tables_.far_count; ++i) {
      const auto& pair = tables_.far[i];
      if (p + pair.needs <= n && b[p + pair.at] == pair.first && b[p + pair.at + 1] == pair.second) return true;
    }
    return false;
  }

  // What the vector paths read: per bucket bit, the nibble tables of the
  // pairs at the position, and the pairs further on, compared whole.
  struct Tables {
    alignas(16) std::array<std::uint8_t, 16> first_low{};
    alignas(16) std::array<std::uint8_t, 16> first_high{};
    alignas(16) std::array<std::uint8_t, 16> second_low{};
    alignas(16) std::array<std::uint8_t, 16> second_high{};
    std::array<SignaturePair, kMostFarPairs> far{};
    std::size_t far_count = 0;
    std::size_t reach = 2;  // a vector step at p of width W reads up to p + W + reach - 1
  };
  [[nodiscard]] const Tables& tables() const { return tables_; }

 private:
  Tables tables_;
  std::vector<std::uint64_t> near_;  // 65,536 bits: the pairs at the position, by (first << 8 | second)
};

// The filter of the whole table.
[[nodiscard]] const PairFilter& full_filter();

// Shorthands over the whole table.
[[nodiscard]] std::size_t next_candidate(const std::uint8_t* bytes, std::size_t n, std::size_t from);
[[nodiscard]] std::size_t next_candidate_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from);

#if defined(__x86_64__) || defined(__i386__)
// The vector paths that PairFilter::next chooses between: AVX2 where the
// processor has it, else SSSE3; each built in a source file of its own with
// that instruction set.
[[nodiscard]] std::size_t next_candidate_avx2(const PairFilter& filter, const std::uint8_t* bytes, std::size_t n,
                                              std::size_t from);
[[nodiscard]] std::size_t next_candidate_ssse3(const PairFilter& filter, const std::uint8_t* bytes, std::size_t n,
                                               std::size_t from);
[[nodiscard]] bool avx2_available();
[[nodiscard]] bool ssse3_available();
#endif

}  // namespace data_recovery::file_carver::detail
