#pragma once
// The one error type of the partition reader. A damaged table is not always a
// failure: the GPT and MBR readers return these errors, and the listing turns
// the ones it can work around into notes with the same display text.

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/read_error.hpp"

namespace data_recovery::partitions {

namespace partition_errors {
// A read from the source failed; the read error is carried unchanged.
struct Read {
  core::ReadError error;
};
// The source is smaller than one sector of the size in use.
struct SourceTooSmall {
  std::uint64_t size = 0;
  std::uint32_t sector_size = 0;
};
// Sector size other than 512 or 4096 asked for.
struct UnsupportedSectorSize {
  std::uint32_t sector_size = 0;
};
// The GPT header at `lba` does not start with "EFI PART".
struct GptBadSignature {
  std::uint64_t lba = 0;
};
// The header size field is outside 92..sector size.
struct GptBadHeaderSize {
  std::uint64_t lba = 0;
  std::uint32_t header_size = 0;
};
struct GptHeaderCrcMismatch {
  std::uint64_t lba = 0;
  std::uint32_t stored = 0;
  std::uint32_t computed = 0;
};
// The header does not name its own position.
struct GptWrongLocation {
  std::uint64_t lba = 0;
  std::uint64_t stated = 0;
};
// The entry size is not 128·2^n, or count·size passes the array cap or the disk.
struct GptBadEntryArray {
  std::uint64_t lba = 0;
  std::uint32_t entry_count = 0;
  std::uint32_t entry_size = 0;
};
struct GptEntriesCrcMismatch {
  std::uint64_t lba = 0;
  std::uint32_t stored = 0;
  std::uint32_t computed = 0;
};
// The partition number asked for is not in the list.
struct NoSuchPartition {
  std::uint64_t number = 0;
  std::uint64_t count = 0;
};
}  // namespace partition_errors

struct PartitionsError {
  std::variant<partition_errors::Read, partition_errors::SourceTooSmall, partition_errors::UnsupportedSectorSize,
               partition_errors::GptBadSignature, partition_errors::GptBadHeaderSize,
               partition_errors::GptHeaderCrcMismatch, partition_errors::GptWrongLocation,
               partition_errors::GptBadEntryArray, partition_errors::GptEntriesCrcMismatch,
               partition_errors::NoSuchPartition>
      kind;

  // The user-visible text of this error.
  [[nodiscard]] std::string display() const;
};

}  // namespace data_recovery::partitions

template <>
struct fmt::formatter<data_recovery::partitions::PartitionsError> : fmt::formatter<std::string> {
  auto format(const data_recovery::partitions::PartitionsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
