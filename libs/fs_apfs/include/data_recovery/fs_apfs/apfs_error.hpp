#pragma once
// The one error type of the APFS inspector. Its display text is the message the
// user sees; a read error is wrapped unchanged behind "Read error: ". An error
// met while reading a container object names that object and its place.

#include <array>
#include <cstdint>
#include <optional>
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

// The container objects an error can refer to.
enum class ApfsObject : std::uint8_t { ContainerSuperblock, VolumeSuperblock, BtreeNode };

// Where an error lies: the object, its absolute byte position in the source and,
// for objects reached by block number, that number.
struct ApfsPlace {
  ApfsObject object = ApfsObject::ContainerSuperblock;
  std::uint64_t position = 0;
  std::optional<std::uint64_t> block;
  bool operator==(const ApfsPlace&) const = default;
};

struct ApfsError {
  std::variant<apfs_errors::Read, apfs_errors::ChecksumMismatch, apfs_errors::InvalidMagic, apfs_errors::UnexpectedEof,
               apfs_errors::InvalidBlockSize>
      kind;
  // Set by the readers that know where the failing object lies; the parsers of
  // bytes alone leave it empty.
  std::optional<ApfsPlace> place = std::nullopt;

  // The user-visible text of this error: the variant's text, followed by the
  // place when there is one, e.g. " (B-tree node at block 100, byte 409600)".
  [[nodiscard]] std::string display() const;
};

}  // namespace data_recovery::fs_apfs

template <>
struct fmt::formatter<data_recovery::fs_apfs::ApfsError> : fmt::formatter<std::string> {
  auto format(const data_recovery::fs_apfs::ApfsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
