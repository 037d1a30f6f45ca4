#include "footer_index.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define DR_FOOTER_SSE2 1
#endif

namespace data_recovery::file_carver::detail {

namespace {

// Bytes read at a time. Reading ahead of what one candidate needs lets the
// candidates that follow it, a few bytes further on, find their bytes read.
constexpr std::uint64_t kReadAhead = 262'144;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

#ifdef DR_FOOTER_SSE2
// The 32-position form of find_footer's vector loop, where the processor has
// AVX2: gives the first footer at or after `p` that starts 32 positions before
// `last` or earlier, and leaves `p` where the remaining positions begin.
__attribute__((target("avx2"))) std::optional<std::size_t> find_footer_avx2(const std::uint8_t* b, std::size_t last,
                                                                            const std::uint8_t* footer,
                                                                            std::size_t length, std::size_t& p) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(footer[0]));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(footer[1]));
  const __m256i final_byte = _mm256_set1_epi8(static_cast<char>(footer[length - 1]));
  // Loads reach b[p + 31 + length - 1] <= b[last + length - 1], the last byte.
  while (p + 31 <= last) {
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + 1));
    const __m256i bl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + p + length - 1));
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(b0, first), _mm256_cmpeq_epi8(b1, second)),
                         _mm256_cmpeq_epi8(bl, final_byte))));
    while (mask != 0) {
      const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(b + at, footer, length) == 0) return at;
      mask &= mask - 1;
    }
    p += 32;
  }
  return std::nullopt;
}

bool footer_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#endif

// The offset of the first footer wholly inside the n bytes, or nothing. The
// first two and the last footer bytes are looked for 16 positions at a time
// and only their matches are compared whole: floods of headers are full of each footer's first
// byte, which slows a general substring search down.
std::optional<std::size_t> find_footer(const std::uint8_t* b, std::size_t n, std::span<const std::uint8_t> footer) {
  const std::size_t length = footer.size();
  if (length == 0) return std::size_t{0};
  if (n < length) return std::nullopt;
  if (length == 1) {
    const void* at = std::memchr(b, footer[0], n);
    if (at == nullptr) return std::nullopt;
    return static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - b);
  }
  const std::size_t last = n - length;  // the last position a footer may start at
  const auto whole_at = [&](std::size_t p) { return std::memcmp(b + p, footer.data(), length) == 0; };
  std::size_t p = 0;
#ifdef DR_FOOTER_SSE2
  static const bool avx2 = footer_avx2();
  if (avx2) {
    if (auto at = find_footer_avx2(b, last, footer.data(), length, p)) return at;
  }
  const __m128i first = _mm_set1_epi8(static_cast<char>(footer[0]));
  const __m128i second = _mm_set1_epi8(static_cast<char>(footer[1]));
  const __m128i final_byte = _mm_set1_epi8(static_cast<char>(footer[length - 1]));
  // Loads reach b[p + 15 + length - 1], which is inside the bytes while
  // p + 15 <= last; the footer's last byte is compared too, as a flood of
  // headers may share the first two with the footer (ZIP's "PK").
  while (p + 16 < n && p + 15 <= last) {
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + 1));
    const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + p + length - 1));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(b0, first), _mm_cmpeq_epi8(b1, second)), _mm_cmpeq_epi8(bl, final_byte))));
    while (mask != 0) {
      const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (whole_at(at)) return at;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  for (; p <= last; ++p) {
    if (b[p] == footer[0] && b[p + 1] == footer[1] && whole_at(p)) return p;
  }
  return std::nullopt;
}

}  // namespace

FooterIndex::FooterIndex(const core::BlockSource& source, std::span<const std::uint8_t> footer, std::uint64_t base,
                         std::uint64_t limit)
    : source_(source), footer_(footer), base_(base), limit_(limit), size_(source.size()) {}

bool FooterIndex::scan(std::uint64_t lo, std::uint64_t hi, bool find, std::optional<std::uint64_t>& hit,
                       std::uint64_t& reached) {
  const std::uint64_t length = footer_.size();
  reached = lo;
  std::uint64_t pos = lo;
  while (pos < hi) {
    const std::uint64_t stop = hi - pos > kReadAhead ? pos + kReadAhead : hi;
    const auto n = static_cast<std::size_t>(stop - pos);
    buffer_.resize(n);
    auto read = source_.read_at(pos, buffer_);
    if (!read || read->bytes_read != n) return false;
    reached = stop;
    if (find && n >= length) {
      if (auto at = find_footer(buffer_.data(), n, footer_)) {
        hit = pos + *at;
        return true;
      }
    }
    if (stop == hi) break;
    // A footer cut by the window's end starts in the next one.
    pos = stop - (length - 1);
  }
  return true;
}

FooterIndex::Answer FooterIndex::size_at(std::uint64_t start) {
  const std::uint64_t length = footer_.size();
  const std::uint64_t end = std::min(saturating_add(start, limit_), size_);
  if (start >= end) return {true, std::nullopt};

  if (valid_ && start < from_) {
    // Stepped back (into a chunk's overlap): only the footers beginning before
    // from_ are new.
    const std::uint64_t hi = std::min(saturating_add(from_, length - 1), size_);
    std::optional<std::uint64_t> hit;
    std::uint64_t reached = start;
    if (!scan(start, hi, true, hit, reached)) return {};
    // The bytes read reach from_ unless a footer stopped them before it.
    read_to_ = reached >= from_ ? std::max(read_to_, reached) : reached;
    if (hit) {
      first_ = hit;
      searched_to_ = *hit + length;
    }
    from_ = start;
  } else if (!valid_ || (first_ && start > *first_) || (!first_ && start > read_to_)) {
    // Past what is known: start over here, keeping the bytes known to read whole.
    if (!valid_ || start > read_to_) read_to_ = start;
    from_ = start;
    searched_to_ = start;
    first_.reset();
    valid_ = true;
  } else {
    from_ = start;
    if (!first_) searched_to_ = std::max(searched_to_, start);
  }

  while (!first_ && searched_to_ < end) {
    const std::uint64_t lo = std::max(from_, searched_to_ - std::min(searched_to_, length - 1));
    const std::uint64_t hi = std::min(size_, saturating_add(lo, kReadAhead));
    std::optional<std::uint64_t> hit;
    std::uint64_t reached = lo;
    if (!scan(lo, hi, true, hit, reached)) return {};
    read_to_ = std::max(read_to_, reached);
    if (hit) {
      first_ = hit;
      searched_to_ = *hit + length;
    } else {
      searched_to_ = hi;
    }
  }
  // No footer ends within the limit: the search would have read all of
  // [start, end), which is inside [from_, read_to_).
  if (!first_) {
    // No footer lies wholly in [start, searched_to_): a later start s carves
    // nothing while its own end, min(s + limit, size), is not beyond that.
    const std::uint64_t until = searched_to_ >= size_ ? UINT64_MAX : searched_to_ - limit_ + 1;
    return {true, std::nullopt, until};
  }
  if (*first_ + length > end) {
    // The first footer stays the first for starts up to it, and still lies
    // beyond the limit of every start s with s + limit < its end.
    const std::uint64_t footer_end = *first_ + length;
    const std::uint64_t until = footer_end > limit_ ? std::min(*first_ + 1, footer_end - limit_) : start;
    return {true, std::nullopt, until};
  }

  // The search reads whole windows: the one that holds the footer may reach
  // beyond it, and must read whole too.
  const std::uint64_t footer_end = *first_ + length;
  std::uint64_t window_start = start;
  if (footer_end > saturating_add(start, kFooterWindow)) {
    const std::uint64_t step = kFooterWindow - length;
    const std::uint64_t turns = (footer_end - start - kFooterWindow + step - 1) / step;
    window_start = start + turns * step;
  }
  const std::uint64_t window_end = std::min(saturating_add(window_start, kFooterWindow), end);
  if (read_to_ < window_end) {
    const std::uint64_t hi = std::min(size_, std::max(window_end, saturating_add(read_to_, kReadAhead)));
    std::optional<std::uint64_t> unused;
    std::uint64_t reached = read_to_;
    if (!scan(read_to_, hi, false, unused, reached)) return {};
    read_to_ = reached;
  }
  return {true, *first_ - start + base_};
}

}  // namespace data_recovery::file_carver::detail
