// The SHA-256 compression with the x86 SHA extensions. Until the SHA-NI path is
// written, the portable function serves and the detection reports it absent.
#include "data_recovery/core/sha256.hpp"

namespace data_recovery::core::sha256_detail {

bool sha_ni_available() { return false; }

void compress_sha_ni(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count) {
  compress_portable(state, blocks, count);
}

}  // namespace data_recovery::core::sha256_detail
