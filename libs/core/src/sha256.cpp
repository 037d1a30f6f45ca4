/*
 * Computes SHA-256 over data that arrives in pieces of any size. Whole 64-byte blocks go to the
 * compression function, and a shorter tail waits in buffer_ for the next update. Finalizing pads
 * that tail, adds the message length and writes out the state. It alters the buffer and state, so
 * it is limited to rvalues and a new message needs a new object.
 */
#include "data_recovery/core/sha256.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace data_recovery::core {

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// One forces the portable path; other values leave the choice to the processor check. The setting
// is shared by all hashers in the process.
std::atomic<int> g_forced{0};

// The SHA-NI path is taken when the processor has the extensions, unless a
// test or benchmark forced the portable one. Forcing SHA-NI on a processor
// without them still gives the portable path rather than an illegal instruction.
bool use_sha_ni() {
  static const bool available = sha256_detail::sha_ni_available();
  return available && g_forced.load(std::memory_order_relaxed) != 1;
}

}  // namespace

namespace sha256_detail {
void force_backend(int which) { g_forced.store(which, std::memory_order_relaxed); }
}  // namespace sha256_detail

const char* sha256_backend() { return use_sha_ni() ? "sha-ni" : "portable"; }

Sha256::Sha256() : state_(kInitialState) {}

void Sha256::compress_blocks(const std::uint8_t* blocks, std::size_t count) {
  if (use_sha_ni()) {
    sha256_detail::compress_sha_ni(state_.data(), blocks, count);
  } else {
    sha256_detail::compress_portable(state_.data(), blocks, count);
  }
}

void Sha256::update(std::span<const std::uint8_t> data) {
  bit_count_ += static_cast<std::uint64_t>(data.size()) * 8;  // wraps modulo 2^64 by design
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  if (buffered_ > 0) {
    const std::size_t take = std::min(n, buffer_.size() - buffered_);
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (take > 0) std::memcpy(buffer_.data() + buffered_, p, take);
    buffered_ += take;
    p += take;
    n -= take;
    if (buffered_ == buffer_.size()) {
      compress_blocks(buffer_.data(), 1);
      buffered_ = 0;
    }
  }
  if (n >= 64) {
    // Whole blocks are hashed straight from the caller's memory. With 60 bytes buffered and 100
    // arriving, 4 complete the buffer, 64 are hashed here and 32 are kept.
    compress_blocks(p, n / 64);
    p += (n / 64) * 64;
    n %= 64;
  }
  if (n > 0) {
    // Bytes left at this point mean the buffer was empty or has just been flushed, so writing from
    // its start loses nothing.
    std::memcpy(buffer_.data(), p, n);
    buffered_ = n;
  }
}

Sha256::Digest Sha256::finalize() && {
  // Update flushes a full buffer, so at most 63 bytes wait here and the marker fits.
  buffer_[buffered_++] = 0x80;
  // The last 8 bytes hold the length. A tail of 55 bytes plus the marker makes 56 and fits in one
  // block; a tail of 56 makes 57 and needs a second.
  if (buffered_ > 56) {
    std::memset(buffer_.data() + buffered_, 0, 64 - buffered_);
    compress_blocks(buffer_.data(), 1);
    buffered_ = 0;
  }
  std::memset(buffer_.data() + buffered_, 0, 56 - buffered_);
  // The length is in bits, high byte first: a 3-byte message stores 24 in byte 63 and zeros before
  // it.
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<std::uint8_t>(bit_count_ >> (56 - 8 * i));
  compress_blocks(buffer_.data(), 1);
  Digest digest{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * b));
  }
  return digest;
}

std::string Sha256::finalize_hex() && {
  static constexpr char kHex[] = "0123456789abcdef";
  const Digest digest = std::move(*this).finalize();
  std::string out(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  Sha256 hasher;
  hasher.update(data);
  return std::move(hasher).finalize_hex();
}

}  // namespace data_recovery::core
