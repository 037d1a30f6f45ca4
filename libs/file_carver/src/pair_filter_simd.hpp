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
// both(a, b); splat(byte); equal_mask(v, splat) and nonzero_mask(v) as bit
// masks of lanes. `Far` is the number of pairs further on, fixed so that
// their bytes stay in registers through the loop.
template <class V, std::size_t Far>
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
    // A bucket hit may be two pairs' bytes mixed: each is confirmed exactly.
    while (mask != 0) {
      const std::size_t q = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (filter.candidate(b, n, q)) return q;
      mask &= mask - 1;
    }
    p += V::kWidth;
  }
  return filter.next_scalar(b, n, p);
}

// Picks the loop for the filter's number of far pairs.
template <class V>
std::size_t next_with(const PairFilter& filter, const std::uint8_t* b, std::size_t n, std::size_t from) {
  switch (filter.tables().far_count) {
    case 0:
      return next_with<V, 0>(filter, b, n, from);
    case 1:
      return next_with<V, 1>(filter, b, n, from);
    case 2:
      return next_with<V, 2>(filter, b, n, from);
    case 3:
      return next_with<V, 3>(filter, b, n, from);
    default:
      return next_with<V, 4>(filter, b, n, from);
  }
}

}  // namespace
}  // namespace data_recovery::file_carver::detail
