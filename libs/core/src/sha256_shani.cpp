// The SHA-256 compression with the x86 SHA extensions (SHA256RNDS2, SHA256MSG1,
// SHA256MSG2). The state is kept in the ABEF/CDGH lane order the instructions
// expect; each group of four rounds adds four round constants to four message
// words, and SHA256RNDS2 does two rounds at a time. Chosen at run time only when
// CPUID reports the extensions (see sha_ni_available).
#include "data_recovery/core/sha256.hpp"
#include "sha256_constants.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>

#include <utility>
#endif

namespace data_recovery::core::sha256_detail {

#if defined(__x86_64__) || defined(__i386__)

bool sha_ni_available() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & bit_SHA) != 0;
  return ssse3 && sse41 && sha;
}

namespace {

#define DR_SHA_TARGET __attribute__((target("sha,sse4.1"), always_inline)) inline

// Message words W[4g..4g+3] for g < 4: four big-endian words from the block.
DR_SHA_TARGET __m128i load_words(const std::uint8_t* p) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
}

// Rounds 4g..4g+3. `w` holds the message words of groups g..g+3 modulo 4; the
// group also finishes the schedule of later groups: SHA256MSG2 completes the
// words of group g+1 (from group 4 on), SHA256MSG1 starts those of group g+3.
template <int G>
DR_SHA_TARGET void four_rounds(__m128i& abef, __m128i& cdgh, __m128i (&w)[4]) {
  __m128i& cur = w[G & 3];
  __m128i msg = _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * std::size_t{G}])));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
  if constexpr (G >= 3 && G <= 14) {
    __m128i& next = w[(G + 1) & 3];
    next = _mm_add_epi32(next, _mm_alignr_epi8(cur, w[(G - 1) & 3], 4));
    next = _mm_sha256msg2_epu32(next, cur);
  }
  msg = _mm_shuffle_epi32(msg, 0x0E);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
  if constexpr (G >= 1 && G <= 12) {
    __m128i& prev = w[(G - 1) & 3];
    prev = _mm_sha256msg1_epu32(prev, cur);
  }
}

template <int... G>
DR_SHA_TARGET void all_rounds(__m128i& abef, __m128i& cdgh, __m128i (&w)[4], std::integer_sequence<int, G...>) {
  (four_rounds<G>(abef, cdgh, w), ...);
}

#undef DR_SHA_TARGET

}  // namespace

__attribute__((target("sha,sse4.1"))) void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks,
                                                           std::size_t count) {
  // state[0..3] = A B C D and state[4..7] = E F G H; the instructions want the
  // lanes (high to low) A B E F and C D G H.
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4] = {load_words(blocks), load_words(blocks + 16), load_words(blocks + 32), load_words(blocks + 48)};
    all_rounds(abef, cdgh, w, std::make_integer_sequence<int, 16>{});
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }

  const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  dcba = _mm_blend_epi16(feba, dchg, 0xF0);
  hgfe = _mm_alignr_epi8(dchg, feba, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#else

bool sha_ni_available() { return false; }

// Never chosen on other processors; kept so the two paths link everywhere.
void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  compress_portable(state, blocks, count);
}

#endif

}  // namespace data_recovery::core::sha256_detail
