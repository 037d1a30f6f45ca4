// SHA-256 of the input fed in pieces must equal the one-shot digest, on both
// compression paths. The first two bytes pick the piece sizes; the rest is the
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "data_recovery/core/sha256.hpp"

namespace {

namespace core = data_recovery::core;

std::string split_digest(std::span<const std::uint8_t> message, std::size_t first, std::size_t step) {
  core::Sha256 hasher;
  std::size_t at = 0;
  std::size_t piece = first;
  while (at < message.size()) {
    const std::size_t take = piece < message.size() - at ? piece : message.size() - at;
    hasher.update(message.subspan(at, take));
    at += take;
    piece = step;  // a zero first piece feeds an empty update
  }
  return std::move(hasher).finalize_hex();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t first = data[0];
  const std::size_t step = std::size_t{data[1]} + 1;
  const std::span<const std::uint8_t> message(data + 2, size - 2);

  core::sha256_detail::force_backend(1);
  const std::string portable = core::sha256_hex(message);
  const std::string portable_split = split_digest(message, first, step);
  core::sha256_detail::force_backend(2);
  const std::string fast = core::sha256_hex(message);
  const std::string fast_split = split_digest(message, first, step);
  core::sha256_detail::force_backend(0);

  if (portable.size() != 64 || portable != portable_split || portable != fast || portable != fast_split) std::abort();
  return 0;
}
