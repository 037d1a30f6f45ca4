// The pre-filter's vector step with AVX2: 32 positions per step. This file is
// compiled with -mavx2 and runs only where the processor has AVX2.

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "pair_filter_simd.hpp"

namespace data_recovery::file_carver::detail {
namespace {
// Supplies the 32-byte operations for the shared loop and the entry point that runs it. The four
// nibble tables are looked up by shuffle and ANDed, and the resulting masks carry one bit per
// position, which the loop passes to the filter for confirmation.
struct Avx2 {
  static constexpr std::size_t kWidth = 32;
  static __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static __m256i table(const std::uint8_t* t) {
    // The aligned load needs t on a 16-byte boundary. Both halves get the same table because the
    // shuffle looks up within each 128-bit lane.
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
  }
  static __m256i shuffle(__m256i table, __m256i index) { return _mm256_shuffle_epi8(table, index); }
  static __m256i low_nibbles(__m256i v) { return _mm256_and_si256(v, _mm256_set1_epi8(0x0F)); }
  static __m256i high_nibbles(__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F)); }
  static __m256i both(__m256i a, __m256i c) { return _mm256_and_si256(a, c); }
  static __m256i splat(std::uint8_t byte) { return _mm256_set1_epi8(static_cast<char>(byte)); }
  static std::uint32_t equal_mask(__m256i v, __m256i splat) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, splat)));
  }
  static std::uint32_t nonzero_mask(__m256i v) {
    // All 32 bits stand for positions, so the complement needs no trimming.
    return ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())));
  }
};
}  // namespace

std::size_t next_candidate_avx2(const PairFilter& filter, const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  return next_with<Avx2>(filter, bytes, n, from);
}

}  // namespace data_recovery::file_carver::detail
#endif
