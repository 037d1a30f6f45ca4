// The FIPS 180-4 compression function in portable C++.
#include <array>
#include <cstdint>

#include "data_recovery/core/sha256.hpp"
#include "sha256_constants.hpp"

namespace data_recovery::core::sha256_detail {

namespace {
// n must be 1 to 31, as it is in the uses below: with 0 the left shift would be by 32, which is
// undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
}  // namespace

// Updates state in place, so successive calls chain; a count of zero leaves it as it was.
void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  for (std::size_t block = 0; block < count; ++block, blocks += 64) {
    std::array<std::uint32_t, 64> w{};
    for (std::size_t t = 0; t < 16; ++t) {
      // Words are big-endian: bytes 61 62 63 80 in hex give 0x61626380. Widening to unsigned
      // before the shift keeps a high byte out of a signed int's sign bit.
      w[t] = (std::uint32_t{blocks[4 * t]} << 24) | (std::uint32_t{blocks[4 * t + 1]} << 16) |
             (std::uint32_t{blocks[4 * t + 2]} << 8) | std::uint32_t{blocks[4 * t + 3]};
    }
    for (int t = 16; t < 64; ++t) {
      const std::uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
      const std::uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[t] + w[t];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The variables move from last to first, so each takes its neighbour's old value; t1 and t2
      // were computed before any changed.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

}  // namespace data_recovery::core::sha256_detail
