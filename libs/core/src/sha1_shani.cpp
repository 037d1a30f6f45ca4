// The SHA-1 compression with the x86 SHA extensions (SHA1RNDS4, SHA1NEXTE,
// SHA1MSG1, SHA1MSG2). ABCD sits in one register in reverse lane order, E in
// the top lane of another; each group g of four rounds takes message words
// W[4g..4g+3], which group g-3 starts (MSG1), group g-2 continues (XOR) and
// group g-1 completes (MSG2). Chosen at run time only when CPUID reports the
// extensions.
#include "data_recovery/core/digests.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <utility>
#endif

namespace data_recovery::core::sha1_detail {

#if defined(__x86_64__) || defined(__i386__)

namespace {

#define DR_SHA1_TARGET __attribute__((target("sha,sse4.1"), always_inline)) inline

struct Lanes {
  __m128i abcd;
  __m128i e[2];  // E for even and odd groups
  __m128i w[4];  // message words of groups g..g+3, modulo 4
};

// Rounds 4G..4G+3, and the message schedule work this group owes later ones.
template <int G>
DR_SHA1_TARGET void group(Lanes& s, const std::uint8_t* block) {
  constexpr int cur = G % 2;
  constexpr int now = G % 4;
  if constexpr (G < 4) {
    const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    s.w[now] = _mm_shuffle_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + static_cast<std::ptrdiff_t>(16) * G)), byte_swap);
  }
  if constexpr (G == 0) {
    s.e[cur] = _mm_add_epi32(s.e[cur], s.w[now]);
  } else {
    s.e[cur] = _mm_sha1nexte_epu32(s.e[cur], s.w[now]);
  }
  s.e[1 - cur] = s.abcd;
  if constexpr (G + 1 >= 4 && G + 1 <= 19) s.w[(G + 1) % 4] = _mm_sha1msg2_epu32(s.w[(G + 1) % 4], s.w[now]);
  s.abcd = _mm_sha1rnds4_epu32(s.abcd, s.e[cur], G / 5);
  if constexpr (G + 3 >= 4 && G + 3 <= 19) s.w[(G + 3) % 4] = _mm_sha1msg1_epu32(s.w[(G + 3) % 4], s.w[now]);
  if constexpr (G + 2 >= 4 && G + 2 <= 19) s.w[(G + 2) % 4] = _mm_xor_si128(s.w[(G + 2) % 4], s.w[now]);
}

template <int... G>
DR_SHA1_TARGET void groups(Lanes& s, const std::uint8_t* block, std::integer_sequence<int, G...>) {
  (group<G>(s, block), ...);
}

}  // namespace

__attribute__((target("sha,sse4.1"))) void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks,
                                                           std::size_t count) {
  Lanes s{};
  s.abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  s.e[0] = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (std::size_t n = 0; n < count; ++n, blocks += 64) {
    const __m128i abcd_before = s.abcd;
    const __m128i e_before = s.e[0];
    groups(s, blocks, std::make_integer_sequence<int, 20>{});
    s.e[0] = _mm_sha1nexte_epu32(s.e[0], e_before);
    s.abcd = _mm_add_epi32(s.abcd, abcd_before);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(s.abcd, 0x1b));
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(s.e[0], 3));
}

#else

void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  compress_portable(state, blocks, count);
}

#endif

}  // namespace data_recovery::core::sha1_detail
