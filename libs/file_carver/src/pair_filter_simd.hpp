#pragma once
// The vector step of the pre-filter, written once over a vector type `V` and
// built twice, with AVX2 and with SSSE3, each in a source file compiled for
// that instruction set. Included only by those two files.

#include <cstddef>
#include <cstdint>

#include "signature_scan.hpp"

namespace data_recovery::file_carver::detail {
namespace {

// V supplies: kWidth; load(p); table(16 bytes) replicated per 128-bit lane;
// shuffle(table, index) per lane; low_nibbles(v); high_nibbles(v);
// both(a, b); splat(byte); equal_mask(v, splat), nonzero_mask(v) and
// top_bit_mask(v) as bit masks of lanes. `Far` is the number of pairs further on, fixed so that
// their bytes stay in registers through the loop.
// With `Shifted`, the bucket bit of the pairs kShift on names the position
// kShift before its lane.
template <class V, std::size_t Far, bool Shifted>
std::size_t next_with(const PairFilter& filter, const std::uint8_t* b, std::size_t n, std::size_t from) {
  const PairFilter::Tables& t = filter.tables();
  const auto first_low = V::table(t.first_low.data());
  const auto first_high = V::table(t.first_high.data());
  const auto second_low = V::table(t.second_low.data());
  const auto second_high = V::table(t.second_high.data());
  decltype(V::splat(0)) far_first[Far > 0 ? Far : 1];
  decltype(V::splat(0)) far_second[Far > 0 ? Far : 1];
  std::size_t far_at[Far > 0 ? Far : 1] = {};
  for (std::size_t i = 0; i < Far; ++i) {
    far_first[i] = V::splat(t.far[i].first);
    far_second[i] = V::splat(t.far[i].second);
    far_at[i] = t.far[i].at;
  }
  const std::size_t span = V::kWidth + t.reach - 1;  // bytes one step reads from p
  constexpr std::size_t kShift = PairFilter::kShift;
  constexpr std::uint32_t kEarly = (1U << kShift) - 1;
  constexpr std::uint32_t kCovered = (1U << (V::kWidth - kShift)) - 1;
  // Hits of the step before in its last kShift lanes, for the positions
  // p - kShift.. p - 1: they wait until the shifted pairs there are seen.
  std::uint32_t carried = 0;
  std::size_t p = from;
  while (n >= span && p <= n - span) {
    const auto b0 = V::load(b + p);
    const auto b1 = V::load(b + p + 1);
    const auto buckets =
        V::both(V::both(V::shuffle(first_low, V::low_nibbles(b0)), V::shuffle(first_high, V::high_nibbles(b0))),
                V::both(V::shuffle(second_low, V::low_nibbles(b1)), V::shuffle(second_high, V::high_nibbles(b1))));
    std::uint32_t mask = V::nonzero_mask(buckets);
    for (std::size_t i = 0; i < Far; ++i) {
      mask |= V::equal_mask(V::load(b + p + far_at[i]), far_first[i]) &
              V::equal_mask(V::load(b + p + far_at[i] + 1), far_second[i]);
    }
    if constexpr (Shifted) {
      // The shifted pairs' bucket is the top bit, read straight off the
      // lanes: lane i names the position kShift before it. Pairs at the
      // position may share the bucket, and the exact test turns down a
      // position that a hit of either kind names for the other. The first
      // lanes name the last positions of the step before, whose other hits
      // waited for them: those positions come first, where not before `from`.
      const std::uint32_t top = V::top_bit_mask(buckets);
      for (std::uint32_t early = (top & kEarly) | carried; early != 0; early &= early - 1) {
        const auto lane = static_cast<std::size_t>(__builtin_ctz(early));
        if (p + lane >= from + kShift && filter.candidate(b, n, p + lane - kShift)) return p + lane - kShift;
      }
      carried = (mask >> (V::kWidth - kShift)) & kEarly;
      mask = (mask & kCovered) | top >> kShift;
    }
    // A bucket hit may be two pairs' bytes mixed: each is confirmed exactly.
    while (mask != 0) {
      const std::size_t q = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (filter.candidate(b, n, q)) return q;
      mask &= mask - 1;
    }
    p += V::kWidth;
  }
  // The shifted pairs of the last step's final positions are looked at again.
  if constexpr (Shifted) {
    if (p >= from + kShift) p -= kShift;
  }
  return filter.next_scalar(b, n, p);
}

// Picks the loop for the filter's number of far pairs.
template <class V, bool Shifted>
std::size_t next_with_shift(const PairFilter& filter, const std::uint8_t* b, std::size_t n, std::size_t from) {
  switch (filter.tables().far_count) {
    case 0:
      return next_with<V, 0, Shifted>(filter, b, n, from);
    case 1:
      return next_with<V, 1, Shifted>(filter, b, n, from);
    case 2:
      return next_with<V, 2, Shifted>(filter, b, n, from);
    case 3:
      return next_with<V, 3, Shifted>(filter, b, n, from);
    default:
      return next_with<V, 4, Shifted>(filter, b, n, from);
  }
}

// And whether pairs sit kShift on.
template <class V>
std::size_t next_with(const PairFilter& filter, const std::uint8_t* b, std::size_t n, std::size_t from) {
  if (filter.tables().shifted_count != 0) return next_with_shift<V, true>(filter, b, n, from);
  return next_with_shift<V, false>(filter, b, n, from);
}

}  // namespace
}  // namespace data_recovery::file_carver::detail
