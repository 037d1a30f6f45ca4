#pragma once
// The pre-filter of the chunk scan: it finds the next position at which one of
// the six signatures could start, so that the signature tests run only there.

#include <cstddef>
#include <cstdint>

namespace data_recovery::file_carver::detail {

// Returns the first position p >= from with p + 3 <= n at which a signature may
// start, or n when there is none. It may name positions where no signature
// matches (the tests decide) but never skips one where a signature does: the
// pairs 89 50, FF D8, 25 50, 50 4B, D0 CF at p, or "ft" at p + 4.
[[nodiscard]] std::size_t next_candidate(const std::uint8_t* bytes, std::size_t n, std::size_t from);

// Pairs a scan may leave out where their type is known to carve nothing: the
// position is then only a candidate for what the other pairs and "ft" allow.
inline constexpr unsigned kSkipPng = 1;   // 89 50
inline constexpr unsigned kSkipJpeg = 2;  // FF D8
inline constexpr unsigned kSkipPdf = 4;   // 25 50
inline constexpr unsigned kSkipZip = 8;   // 50 4B

// next_candidate without the pairs named in `skip`.
[[nodiscard]] std::size_t next_candidate_skipping(const std::uint8_t* bytes, std::size_t n, std::size_t from,
                                                  unsigned skip);

// The same, one position at a time; the vector paths finish their tails with it.
[[nodiscard]] std::size_t next_candidate_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from);
[[nodiscard]] std::size_t next_candidate_skipping_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from,
                                                         unsigned skip);

#if defined(__x86_64__) || defined(__i386__)
// The vector paths that next_candidate chooses between; AVX2 only where the
// processor has it.
[[nodiscard]] std::size_t next_candidate_sse2(const std::uint8_t* bytes, std::size_t n, std::size_t from);
[[nodiscard]] __attribute__((target("avx2"))) std::size_t next_candidate_avx2(const std::uint8_t* bytes, std::size_t n,
                                                                              std::size_t from);
[[nodiscard]] __attribute__((target("avx2"))) std::size_t next_candidate_skipping_avx2(const std::uint8_t* bytes,
                                                                                       std::size_t n, std::size_t from,
                                                                                       unsigned skip);
[[nodiscard]] std::size_t next_candidate_skipping_sse2(const std::uint8_t* bytes, std::size_t n, std::size_t from,
                                                       unsigned skip);
[[nodiscard]] bool avx2_available();
#endif

}  // namespace data_recovery::file_carver::detail
