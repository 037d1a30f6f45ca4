#pragma once
// MD5 (RFC 1321) and SHA-1 (FIPS 180-4), the digests forensic images carry
// beside SHA-256. They are used only to compare an image with the digests
// recorded at its acquisition, never to prove anything new.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace data_recovery::core {

class Md5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;
  Md5();
  void update(std::span<const std::uint8_t> data);
  [[nodiscard]] Digest finalize() &&;
  // The digest as 32 lower-case hexadecimal characters.
  [[nodiscard]] std::string finalize_hex() &&;

 private:
  void compress_blocks(const std::uint8_t* blocks, std::size_t count);
  std::array<std::uint8_t, 64> buffer_{};
  std::array<std::uint32_t, 4> state_{};
  std::size_t buffered_ = 0;
  std::uint64_t bit_count_ = 0;
};

class Sha1 {
 public:
  using Digest = std::array<std::uint8_t, 20>;
  Sha1();
  void update(std::span<const std::uint8_t> data);
  [[nodiscard]] Digest finalize() &&;
  // The digest as 40 lower-case hexadecimal characters.
  [[nodiscard]] std::string finalize_hex() &&;

 private:
  void compress_blocks(const std::uint8_t* blocks, std::size_t count);
  std::array<std::uint8_t, 64> buffer_{};
  std::array<std::uint32_t, 5> state_{};
  std::size_t buffered_ = 0;
  std::uint64_t bit_count_ = 0;
};

[[nodiscard]] std::string md5_hex(std::span<const std::uint8_t> data);
[[nodiscard]] std::string sha1_hex(std::span<const std::uint8_t> data);

namespace sha1_detail {
// Compresses `count` 64-byte blocks into `state`, portable C++.
void compress_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// Same with the x86 SHA extensions; only call when the processor has them.
void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
// Forces a path for tests and benchmarks: 0 automatic, 1 portable, 2 SHA-NI
// (which still falls back to portable without the extensions).
void force_backend(int which);
[[nodiscard]] const char* backend();
}  // namespace sha1_detail

}  // namespace data_recovery::core
