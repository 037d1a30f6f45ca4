/*
 * Computes MD5 and SHA-1 over data that arrives in pieces and returns the digest as bytes or
 * lower-case hex. Both classes take the same path: update feeds absorb, which hands whole 64-byte
 * blocks to compress_blocks and keeps the remainder in the object's buffer, and finalize has pad
 * close the message before the state words are written out. They differ in byte order,
 * little-endian for MD5 and big-endian for SHA-1, and SHA-1 also chooses between a portable and a
 * SHA-NI routine at each compress call. finalize needs an rvalue because padding uses up the
 * running state.
 */
#include "data_recovery/core/digests.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "data_recovery/core/sha256.hpp"

namespace data_recovery::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the high half of each byte first, so 0xaf becomes "af".
template <std::size_t N>
std::string to_hex(const std::array<std::uint8_t, N>& digest) {
  std::string text(2 * N, '0');
  for (std::size_t i = 0; i < N; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return text;
}

// Assembles the word from single bytes, so neither the host's byte order nor the pointer's
// alignment matters. Bytes 01 00 00 00 give 1 here and 0x01000000 in load_be.
std::uint32_t load_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t load_be(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

// The block buffering both digests share: whole blocks go straight from the
// input to `compress`, the rest waits in `buffer`.
template <typename Compress>
void absorb(std::span<const std::uint8_t> data, std::array<std::uint8_t, 64>& buffer, std::size_t& buffered,
            std::uint64_t& bit_count, Compress compress) {
  bit_count += static_cast<std::uint64_t>(data.size()) * 8;  // wraps modulo 2^64 by design
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (buffered > 0) {
    // Earlier bytes must be hashed first, so a partial block is topped up before anything else.
    // With 60 bytes waiting and 100 arriving, 4 complete the block, 64 go straight to compress and
    // 32 are left to wait.
    const std::size_t take = std::min(n, buffer.size() - buffered);
    // An empty span may carry a null pointer, which memcpy must not get even for zero bytes.
    if (take > 0) std::memcpy(buffer.data() + buffered, p, take);
    buffered += take;
    p += take;
    n -= take;
    if (buffered == buffer.size()) {
      compress(buffer.data(), 1);
      buffered = 0;
    }
  }
  if (n >= 64) {
    compress(p, n / 64);
    p += (n / 64) * 64;
    n %= 64;
  }
  // Bytes left here mean the buffer is empty, so copying to its start loses nothing. With none
  // left, buffered must stay as it is, since a short input may just have topped up a block that is
  // still partial.
  if (n > 0) {
    std::memcpy(buffer.data(), p, n);
    buffered = n;
  }
}

// Appends the 0x80 byte, zeros and the bit length (little- or big-endian).
template <typename Compress>
void pad(std::array<std::uint8_t, 64>& buffer, std::size_t buffered, std::uint64_t bit_count, bool little_endian,
         Compress compress) {
  // There is room for this byte because absorb compresses a full buffer at once, leaving buffered
  // between 0 and 63.
  buffer[buffered++] = 0x80;
  // The length takes bytes 56 to 63. With 55 bytes waiting, the marker ends at 56 and one block is
  // enough; with 56 it ends at 57, so this block is zero-filled and compressed and the length goes
  // into a second one.
  if (buffered > 56) {
    std::memset(buffer.data() + buffered, 0, 64 - buffered);
    compress(buffer.data(), 1);
    buffered = 0;
  }
  std::memset(buffer.data() + buffered, 0, 56 - buffered);
  for (int i = 0; i < 8; ++i) {
    // For a 3-byte message the bit count is 24, so 0x18 lands in byte 56 when little-endian and in
    // byte 63 when big-endian.
    const int shift = little_endian ? 8 * i : 56 - 8 * i;
    buffer[56 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bit_count >> shift);
  }
  compress(buffer.data(), 1);
}

// MD5's per-round shift amounts and sine-derived constants (RFC 1321).
constexpr std::array<std::uint32_t, 64> kMd5Shift = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                                     5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                                     4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                                     6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr std::array<std::uint32_t, 64> kMd5Sine = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Step I of the 64: the round's function of b, c and d, the message word the
// round takes at this step, and the rotation. Every index is a constant, so
// the compiler unrolls the steps into straight-line code.
template <std::size_t I>
inline void md5_step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, const std::uint32_t* m) {
  constexpr std::size_t round = I / 16;
  // Each round visits all 16 words once in its own order: step 16 takes word 1, step 17 word 6,
  // step 32 word 5 and step 48 word 0.
  constexpr std::size_t word = round == 0   ? I
                               : round == 1 ? (5 * I + 1) % 16
                               : round == 2 ? (3 * I + 5) % 16
                                            : (7 * I) % 16;
  std::uint32_t f = 0;
  if constexpr (round == 0) {
    // Takes the bit of c where b is set and that of d where it is clear, without needing the
    // complement of b. The next round does the same with d choosing between b and c.
    f = d ^ (b & (c ^ d));
  } else if constexpr (round == 1) {
    f = c ^ (d & (b ^ c));
  } else if constexpr (round == 2) {
    f = b ^ c ^ d;
  } else {
    f = c ^ (b | ~d);
  }
  a = b + std::rotl(a + f + kMd5Sine[I] + m[word], static_cast<int>(kMd5Shift[I]));
}

// Steps 4K..4K+3, which rotate the roles of a, b, c and d once round.
template <std::size_t K>
inline void md5_quad(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, const std::uint32_t* m) {
  // A step writes only its first argument, so passing the variables in rotated order replaces
  // moving their values. After four steps the roles are back where they began, and the next quad
  // can use the same call.
  md5_step<4 * K>(a, b, c, d, m);
  md5_step<4 * K + 1>(d, a, b, c, m);
  md5_step<4 * K + 2>(c, d, a, b, m);
  md5_step<4 * K + 3>(b, c, d, a, m);
}

// The fold over the comma operator runs left to right, which keeps the quads in order; each one
// works on the result of the one before.
template <std::size_t... K>
inline void md5_quads(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d, const std::uint32_t* m,
                      std::index_sequence<K...>) {
  (md5_quad<K>(a, b, c, d, m), ...);
}

void md5_compress(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n, blocks += 64) {
    std::array<std::uint32_t, 16> m{};
    for (std::size_t i = 0; i < 16; ++i) m[i] = load_le(blocks + 4 * i);
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    // The working copies are changed while state keeps the values from before the block, which the
    // additions below need to chain one block to the next.
    md5_quads(a, b, c, d, m.data(), std::make_index_sequence<16>{});
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  }
}

// The value 1 forces the portable SHA-1; with any other value the processor check decides. Relaxed
// access is enough because the flag guards no other data.
std::atomic<int> g_sha1_forced{0};

bool sha1_uses_sha_ni() {
  // The SHA extensions bring SHA-1 and SHA-256 together.
  static const bool available = sha256_detail::sha_ni_available();
  return available && g_sha1_forced.load(std::memory_order_relaxed) != 1;
}

}  // namespace

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

void Md5::compress_blocks(const std::uint8_t* blocks, std::size_t count) { md5_compress(state_.data(), blocks, count); }

void Md5::update(std::span<const std::uint8_t> data) {
  absorb(data, buffer_, buffered_, bit_count_, [this](const std::uint8_t* b, std::size_t n) { compress_blocks(b, n); });
}

Md5::Digest Md5::finalize() && {
  pad(buffer_, buffered_, bit_count_, true, [this](const std::uint8_t* b, std::size_t n) { compress_blocks(b, n); });
  Digest digest{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(state_[i] >> (8 * b));
  }
  return digest;
}

std::string Md5::finalize_hex() && { return to_hex(std::move(*this).finalize()); }

namespace sha1_detail {

void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (std::size_t n = 0; n < count; ++n, blocks += 64) {
    // Sixteen words serve as a ring for the 80-word schedule. At step 16 the indices pick words
    // 13, 8, 2 and 0, and the result overwrites word 0, which no later step needs.
    std::array<std::uint32_t, 16> w{};
    for (std::size_t i = 0; i < 16; ++i) w[i] = load_be(blocks + 4 * i);
    std::uint32_t a = state[0];
    std::uint32_t b = state[1];
    std::uint32_t c = state[2];
    std::uint32_t d = state[3];
    std::uint32_t e = state[4];
    for (std::size_t i = 0; i < 80; ++i) {
      std::uint32_t word = 0;
      if (i < 16) {
        word = w[i];
      } else {
        word = std::rotl(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = word;
      }
      std::uint32_t f = 0;
      std::uint32_t k = 0;
      if (i < 20) {
        f = d ^ (b & (c ^ d));
        k = 0x5a827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ed9eba1;
      } else if (i < 60) {
        // Majority: a bit is set when at least two of b, c and d have it set.
        f = (b & c) | (d & (b | c));
        k = 0x8f1bbcdc;
      } else {
        f = b ^ c ^ d;
        k = 0xca62c1d6;
      }
      // The new value is computed before the shift, and the shift runs from e up to a, so each
      // variable is read before it is overwritten.
      const std::uint32_t t = std::rotl(a, 5) + f + e + k + word;
      e = d;
      d = c;
      c = std::rotl(b, 30);
      b = a;
      a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

// Applies to the whole process: every Sha1 object follows it from its next compress call.
void force_backend(int which) { g_sha1_forced.store(which, std::memory_order_relaxed); }
const char* backend() { return sha1_uses_sha_ni() ? "sha-ni" : "portable"; }

}  // namespace sha1_detail

Sha1::Sha1() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0} {}

void Sha1::compress_blocks(const std::uint8_t* blocks, std::size_t count) {
  if (sha1_uses_sha_ni()) {
    sha1_detail::compress_sha_ni(state_.data(), blocks, count);
  } else {
    sha1_detail::compress_portable(state_.data(), blocks, count);
  }
}

void Sha1::update(std::span<const std::uint8_t> data) {
  absorb(data, buffer_, buffered_, bit_count_, [this](const std::uint8_t* b, std::size_t n) { compress_blocks(b, n); });
}

Sha1::Digest Sha1::finalize() && {
  pad(buffer_, buffered_, bit_count_, false, [this](const std::uint8_t* b, std::size_t n) { compress_blocks(b, n); });
  Digest digest{};
  for (std::size_t i = 0; i < 5; ++i) {
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * b));
  }
  return digest;
}

std::string Sha1::finalize_hex() && { return to_hex(std::move(*this).finalize()); }

// Empty input is valid: pad then compresses a single block holding the marker and a zero length.
std::string md5_hex(std::span<const std::uint8_t> data) {
  Md5 md5;
  md5.update(data);
  return std::move(md5).finalize_hex();
}

std::string sha1_hex(std::span<const std::uint8_t> data) {
  Sha1 sha1;
  sha1.update(data);
  return std::move(sha1).finalize_hex();
}

}  // namespace data_recovery::core
