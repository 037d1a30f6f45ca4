// The pre-filter's vector step with SSSE3: 16 positions per step. This file
// is compiled with -mssse3 and runs only where the processor has SSSE3.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "pair_filter_simd.hpp"

namespace data_recovery::file_carver::detail {
namespace {
// Supplies the 16-byte operations for the shared loop and the entry point that runs it, so one
// step tests 16 start positions. Masks come back as 32-bit values with only the low 16 bits in
// use.
struct Ssse3 {
  static constexpr std::size_t kWidth = 16;
  static __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static __m128i table(const std::uint8_t* t) { return _mm_load_si128(reinterpret_cast<const __m128i*>(t)); }
  static __m128i shuffle(__m128i table, __m128i index) { return _mm_shuffle_epi8(table, index); }
  static __m128i low_nibbles(__m128i v) { return _mm_and_si128(v, _mm_set1_epi8(0x0F)); }
  // The shift works on 16-bit units, so bits cross between bytes: 0x1234 becomes 0x0123, and the
  // mask then cuts 0x23 to 0x03.
  static __m128i high_nibbles(__m128i v) { return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F)); }
  static __m128i both(__m128i a, __m128i c) { return _mm_and_si128(a, c); }
  static __m128i splat(std::uint8_t byte) { return _mm_set1_epi8(static_cast<char>(byte)); }
  static std::uint32_t equal_mask(__m128i v, __m128i splat) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, splat)));
  }
  static std::uint32_t nonzero_mask(__m128i v) {
    // With no hit the complement is 0xFFFF0000; uncut, it would report positions 16 to 31.
    return ~static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()))) & 0xFFFFU;
  }
};
}  // namespace

std::size_t next_candidate_ssse3(const PairFilter& filter, const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  return next_with<Ssse3>(filter, bytes, n, from);
}

}  // namespace data_recovery::file_carver::detail
#endif
