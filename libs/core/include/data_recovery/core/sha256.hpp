#pragma once
// SHA-256 exactly as FIPS 180-4 defines it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace data_recovery::core {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();

  // Absorbs `data`; whole blocks are compressed straight from it.
  void update(std::span<const std::uint8_t> data);
  // Pads, appends the bit length and returns the 32-byte digest.
  [[nodiscard]] Digest finalize() &&;
  // The digest as 64 lower-case hexadecimal characters.
  [[nodiscard]] std::string finalize_hex() &&;

 private:
  void compress_blocks(const std::uint8_t* blocks, std::size_t count);

  std::array<std::uint8_t, 64> buffer_{};
  std::array<std::uint32_t, 8> state_{};
  std::size_t buffered_ = 0;
  std::uint64_t bit_count_ = 0;
};

// The SHA-256 of `data` as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> data);

// Which compression path this process uses: "sha-ni" or "portable".
[[nodiscard]] const char* sha256_backend();

namespace sha256_detail {
// Compresses `count` 64-byte blocks into `state`, portable C++.
void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// Same with the x86 SHA extensions; only call when sha_ni_available().
void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
[[nodiscard]] bool sha_ni_available();
// Forces a path for tests and benchmarks: 0 automatic, 1 portable, 2 SHA-NI
// (which still falls back to portable when sha_ni_available() is false).
void force_backend(int which);
}  // namespace sha256_detail

}  // namespace data_recovery::core
