#include "signature_scan.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DR_CARVER_X86 1
#endif

namespace data_recovery::file_carver::detail {

namespace {

// True when a signature could start at p; needs p + 2 <= n, and p + 6 <= n for
// the "ft" look-ahead, which is only asked when an MP4 (8 bytes) could fit.
inline bool is_candidate(const std::uint8_t* b, std::size_t n, std::size_t p) {
  const std::uint8_t first = b[p];
  const std::uint8_t second = b[p + 1];
  if (((first == 0x89 || first == 0x25) && second == 0x50) || (first == 0xFF && second == 0xD8) ||
      (first == 0x50 && second == 0x4B) || (first == 0xD0 && second == 0xCF)) {
    return true;
  }
  return p + 8 <= n && b[p + 4] == 'f' && b[p + 5] == 't';
}

inline bool is_candidate_skipping(const std::uint8_t* b, std::size_t n, std::size_t p, unsigned skip) {
  const std::uint8_t first = b[p];
  const std::uint8_t second = b[p + 1];
  if ((first == 0x89 && second == 0x50 && (skip & kSkipPng) == 0) ||
      (first == 0x25 && second == 0x50 && (skip & kSkipPdf) == 0) ||
      (first == 0xFF && second == 0xD8 && (skip & kSkipJpeg) == 0) ||
      (first == 0x50 && second == 0x4B && (skip & kSkipZip) == 0) || (first == 0xD0 && second == 0xCF)) {
    return true;
  }
  return p + 8 <= n && b[p + 4] == 'f' && b[p + 5] == 't';
}

}  // namespace

#ifdef DR_CARVER_X86
// 32 positions per step; loads reach 5 bytes past the last position.
__attribute__((target("avx2"))) std::size_t next_candidate_avx2(const std::uint8_t* b, std::size_t n,
                                                                std::size_t from) {
  const __m256i c89 = _mm256_set1_epi8(static_cast<char>(0x89));
  const __m256i c25 = _mm256_set1_epi8(0x25);
  const __m256i c50 = _mm256_set1_epi8(0x50);
  const __m256i cff = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i cd8 = _mm256_set1_epi8(static_cast<char>(0xD8));
  const __m256i c4b = _mm256_set1_epi8(0x4B);
  const __m256i cd0 = _mm256_set1_epi8(static_cast<char>(0xD0));
  const __m256i ccf = _mm256_set1_epi8(static_cast<char>(0xCF));
  const __m256i cf = _mm256_set1_epi8('f');
  const __m256i ct = _mm256_set1_epi8('t');
  std::size_t p = from;
  while (n >= 37 && p <= n - 37) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 1));
    const __m256i b4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 4));
    const __m256i b5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 5));
    const __m256i second50 = _mm256_cmpeq_epi8(b1, c50);
    __m256i hit = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b0, c89), _mm256_cmpeq_epi8(b0, c25)), second50);
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b0, cff), _mm256_cmpeq_epi8(b1, cd8)));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b0, c50), _mm256_cmpeq_epi8(b1, c4b)));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b0, cd0), _mm256_cmpeq_epi8(b1, ccf)));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b4, cf), _mm256_cmpeq_epi8(b5, ct)));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 32;
  }
  return next_candidate_scalar(b, n, p);
}

// 16 positions per step with SSE2, which every x86-64 has.
std::size_t next_candidate_sse2(const std::uint8_t* b, std::size_t n, std::size_t from) {
  const __m128i c89 = _mm_set1_epi8(static_cast<char>(0x89));
  const __m128i c25 = _mm_set1_epi8(0x25);
  const __m128i c50 = _mm_set1_epi8(0x50);
  const __m128i cff = _mm_set1_epi8(static_cast<char>(0xFF));
  const __m128i cd8 = _mm_set1_epi8(static_cast<char>(0xD8));
  const __m128i c4b = _mm_set1_epi8(0x4B);
  const __m128i cd0 = _mm_set1_epi8(static_cast<char>(0xD0));
  const __m128i ccf = _mm_set1_epi8(static_cast<char>(0xCF));
  const __m128i cf = _mm_set1_epi8('f');
  const __m128i ct = _mm_set1_epi8('t');
  std::size_t p = from;
  while (n >= 21 && p <= n - 21) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 1));
    const __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 4));
    const __m128i b5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 5));
    const __m128i second50 = _mm_cmpeq_epi8(b1, c50);
    __m128i hit = _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(b0, c89), _mm_cmpeq_epi8(b0, c25)), second50);
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b0, cff), _mm_cmpeq_epi8(b1, cd8)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b0, c50), _mm_cmpeq_epi8(b1, c4b)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b0, cd0), _mm_cmpeq_epi8(b1, ccf)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b4, cf), _mm_cmpeq_epi8(b5, ct)));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
  return next_candidate_scalar(b, n, p);
}

// The skipping forms: a left-out pair is replaced by the OLE pair D0 CF, which
// is never left out, so that it can only find positions that pair finds
// anyway; the loop then does exactly the work of the full one.
namespace {
struct PairBytes {
  std::uint8_t png_first = 0x89;  // 89 50, with the second byte shared with PDF's
  std::uint8_t pdf_first = 0x25;  // 25 50
  std::uint8_t shared_second = 0x50;
  std::uint8_t jpeg_first = 0xFF;  // FF D8
  std::uint8_t jpeg_second = 0xD8;
  std::uint8_t zip_first = 0x50;  // 50 4B
  std::uint8_t zip_second = 0x4B;
};

PairBytes pair_bytes(unsigned skip) {
  constexpr std::uint8_t kOleFirst = 0xD0;
  constexpr std::uint8_t kOleSecond = 0xCF;
  PairBytes p;
  const bool png = (skip & kSkipPng) != 0;
  const bool pdf = (skip & kSkipPdf) != 0;
  if (png && pdf) {
    p.png_first = p.pdf_first = kOleFirst;
    p.shared_second = kOleSecond;
  } else if (png) {
    p.png_first = p.pdf_first;
  } else if (pdf) {
    p.pdf_first = p.png_first;
  }
  if ((skip & kSkipJpeg) != 0) {
    p.jpeg_first = kOleFirst;
    p.jpeg_second = kOleSecond;
  }
  if ((skip & kSkipZip) != 0) {
    p.zip_first = kOleFirst;
    p.zip_second = kOleSecond;
  }
  return p;
}

char as_char(std::uint8_t b) { return static_cast<char>(b); }
}  // namespace

__attribute__((target("avx2"))) std::size_t next_candidate_skipping_avx2(const std::uint8_t* b, std::size_t n,
                                                                         std::size_t from, unsigned skip) {
  const PairBytes pairs = pair_bytes(skip);
  const __m256i c89 = _mm256_set1_epi8(as_char(pairs.png_first));
  const __m256i c25 = _mm256_set1_epi8(as_char(pairs.pdf_first));
  const __m256i c50 = _mm256_set1_epi8(as_char(pairs.shared_second));
  const __m256i cff = _mm256_set1_epi8(as_char(pairs.jpeg_first));
  const __m256i cd8 = _mm256_set1_epi8(as_char(pairs.jpeg_second));
  const __m256i z50 = _mm256_set1_epi8(as_char(pairs.zip_first));
  const __m256i c4b = _mm256_set1_epi8(as_char(pairs.zip_second));
  const __m256i cd0 = _mm256_set1_epi8(static_cast<char>(0xD0));
  const __m256i ccf = _mm256_set1_epi8(static_cast<char>(0xCF));
  const __m256i cf = _mm256_set1_epi8('f');
  const __m256i ct = _mm256_set1_epi8('t');
  std::size_t p = from;
  while (n >= 37 && p <= n - 37) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 1));
    const __m256i b4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 4));
    const __m256i b5 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 5));
    __m256i hit = _mm256_and_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b0, c89), _mm256_cmpeq_epi8(b0, c25)),
                                   _mm256_cmpeq_epi8(b1, c50));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b0, cff), _mm256_cmpeq_epi8(b1, cd8)));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b0, z50), _mm256_cmpeq_epi8(b1, c4b)));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b0, cd0), _mm256_cmpeq_epi8(b1, ccf)));
    hit = _mm256_or_si256(hit, _mm256_and_si256(_mm256_cmpeq_epi8(b4, cf), _mm256_cmpeq_epi8(b5, ct)));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(hit));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 32;
  }
  return next_candidate_skipping_scalar(b, n, p, skip);
}

std::size_t next_candidate_skipping_sse2(const std::uint8_t* b, std::size_t n, std::size_t from, unsigned skip) {
  const PairBytes pairs = pair_bytes(skip);
  const __m128i c89 = _mm_set1_epi8(as_char(pairs.png_first));
  const __m128i c25 = _mm_set1_epi8(as_char(pairs.pdf_first));
  const __m128i c50 = _mm_set1_epi8(as_char(pairs.shared_second));
  const __m128i cff = _mm_set1_epi8(as_char(pairs.jpeg_first));
  const __m128i cd8 = _mm_set1_epi8(as_char(pairs.jpeg_second));
  const __m128i z50 = _mm_set1_epi8(as_char(pairs.zip_first));
  const __m128i c4b = _mm_set1_epi8(as_char(pairs.zip_second));
  const __m128i cd0 = _mm_set1_epi8(static_cast<char>(0xD0));
  const __m128i ccf = _mm_set1_epi8(static_cast<char>(0xCF));
  const __m128i cf = _mm_set1_epi8('f');
  const __m128i ct = _mm_set1_epi8('t');
  std::size_t p = from;
  while (n >= 21 && p <= n - 21) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 1));
    const __m128i b4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 4));
    const __m128i b5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 5));
    __m128i hit =
        _mm_and_si128(_mm_or_si128(_mm_cmpeq_epi8(b0, c89), _mm_cmpeq_epi8(b0, c25)), _mm_cmpeq_epi8(b1, c50));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b0, cff), _mm_cmpeq_epi8(b1, cd8)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b0, z50), _mm_cmpeq_epi8(b1, c4b)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b0, cd0), _mm_cmpeq_epi8(b1, ccf)));
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(b4, cf), _mm_cmpeq_epi8(b5, ct)));
    const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(mask));
    p += 16;
  }
  return next_candidate_skipping_scalar(b, n, p, skip);
}

bool avx2_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

namespace {
using Finder = std::size_t (*)(const std::uint8_t*, std::size_t, std::size_t);
Finder pick_finder() { return avx2_available() ? next_candidate_avx2 : next_candidate_sse2; }
using SkippingFinder = std::size_t (*)(const std::uint8_t*, std::size_t, std::size_t, unsigned);
SkippingFinder pick_skipping_finder() {
  return avx2_available() ? next_candidate_skipping_avx2 : next_candidate_skipping_sse2;
}
}  // namespace
#endif

std::size_t next_candidate_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  // Every signature needs at least 3 bytes in the chunk (JPEG's), so positions
  // closer than that to the end cannot start one.
  if (n < 3) return n;
  for (std::size_t p = from; p + 3 <= n; ++p) {
    if (is_candidate(bytes, n, p)) return p;
  }
  return n;
}

std::size_t next_candidate_skipping_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from, unsigned skip) {
  if (n < 3) return n;
  for (std::size_t p = from; p + 3 <= n; ++p) {
    if (is_candidate_skipping(bytes, n, p, skip)) return p;
  }
  return n;
}

std::size_t next_candidate_skipping(const std::uint8_t* bytes, std::size_t n, std::size_t from, unsigned skip) {
#ifdef DR_CARVER_X86
  static const SkippingFinder finder = pick_skipping_finder();
  return finder(bytes, n, from, skip);
#else
  return next_candidate_skipping_scalar(bytes, n, from, skip);
#endif
}

std::size_t next_candidate(const std::uint8_t* bytes, std::size_t n, std::size_t from) {
#ifdef DR_CARVER_X86
  static const Finder finder = pick_finder();
  return finder(bytes, n, from);
#else
  return next_candidate_scalar(bytes, n, from);
#endif
}

}  // namespace data_recovery::file_carver::detail
