#pragma once
// The one error type of the APFS inspector. Its display text is the message the
// user sees; a read error is wrapped unchanged behind "Read error: ".

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/read_error.hpp"

namespace data_recovery::fs_apfs {

namespace apfs_errors {
struct Read {
  core::ReadError error;
};
struct ChecksumMismatch {
  std::uint64_t expected = 0;  // the value stored in the object header
  std::uint64_t got = 0;       // the value computed over the block
};
struct InvalidMagic {
  std::array<std::uint8_t, 4> magic{};  // the four bytes found at offset 32
};
struct UnexpectedEof {};
struct InvalidBlockSize {
  std::uint32_t block_size = 0;
};
}  // namespace apfs_errors

struct ApfsError {
  std::variant<apfs_errors::Read, apfs_errors::ChecksumMismatch, apfs_errors::InvalidMagic,
               apfs_errors::UnexpectedEof, apfs_errors::InvalidBlockSize>
      kind;

  // The user-visible text of this error.
  [[nodiscard]] std::string display() const;
};

}  // namespace data_recovery::fs_apfs

template <>
struct fmt::formatter<data_recovery::fs_apfs::ApfsError> : fmt::formatter<std::string> {
  auto format(const data_recovery::fs_apfs::ApfsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
