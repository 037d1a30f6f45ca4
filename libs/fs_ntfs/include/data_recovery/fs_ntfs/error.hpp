#pragma once
// The one error of the NTFS reader. Its display text is the user-visible message;
// a read error of the source is wrapped unchanged and shown with its own text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/read_error.hpp"

namespace data_recovery::fs_ntfs {

namespace ntfs_errors {
struct Read {
  core::ReadError error;
};
// The one short-buffer error of the reader (boot sector, record, attribute values).
struct BufferTooShort {
  std::size_t actual = 0;
  std::size_t required = 0;
};
struct InvalidJump {
  std::array<std::uint8_t, 3> bytes{};
};
struct InvalidOemId {
  std::array<std::uint8_t, 8> bytes{};
};
struct InvalidMftSignature {
  std::array<std::uint8_t, 4> bytes{};
};
struct InvalidBytesPerSector {
  std::uint16_t value = 0;
};
struct InvalidSectorsPerCluster {
  std::uint8_t value = 0;
};
struct InvalidBootSignature {
  std::uint16_t value = 0;
};
struct InvalidFileRecordSize {
  std::uint64_t value = 0;
};
struct InvalidAttribute {
  std::size_t offset = 0;  // byte offset inside the record
  std::size_t record_size = 0;
};
struct InvalidDataRun {
  std::size_t offset = 0;  // byte offset inside the record of the offending mapping pair
};
struct InvalidUtf16Name {};
struct InvalidUpdateSequenceArray {
  std::uint16_t offset = 0;
  std::uint16_t count = 0;
  std::size_t record_size = 0;
};
struct FixupMismatch {
  std::size_t sector = 0;
  std::uint16_t expected = 0;
  std::uint16_t actual = 0;
};
struct OffsetOverflow {};
struct UnsupportedFileRecordSizeCode {
  std::int8_t code = 0;
};
struct EncryptedUnsupported {};
struct DecompressionFailed {};
// A read of `count` file records of `record_size` bytes starting at the absolute
// byte offset `mft_start` that the source (of `source_size` bytes) cannot back.
// Raised before anything is allocated for the records.
struct MftBeyondSource {
  std::uint64_t count = 0;
  std::uint64_t record_size = 0;
  std::uint64_t mft_start = 0;
  std::uint64_t source_size = 0;
};
// Data of `size` bytes that one extraction would produce, refused before it is
// allocated because the source of `source_size` bytes cannot back it.
struct DataBeyondSource {
  std::uint64_t size = 0;
  std::uint64_t source_size = 0;
};
// A compression unit of 2^`exponent` clusters, refused because the unit's size
// does not fit in 64 bits or exceeds the source.
struct UnsupportedCompressionUnit {
  std::uint16_t exponent = 0;
};
// A record that the source delivered only in part: `got` of `size` bytes.
struct MftRecordUnreadable {
  std::uint64_t got = 0;
  std::uint64_t size = 0;
};
// A record asked for by its number (an extension record named by an attribute
// list) that lies past the end of the source.
struct MftRecordBeyondSource {
  std::uint64_t record = 0;
  std::uint64_t offset = 0;  // absolute byte offset in the source
  std::uint64_t source_size = 0;
};
// An extension record holds attributes of its base record; it is not a file.
struct ExtensionRecord {
  std::uint64_t record = 0;
  std::uint64_t base = 0;
};
// An $ATTRIBUTE_LIST entry that does not fit the list.
struct InvalidAttributeListEntry {
  std::size_t offset = 0;  // byte offset inside the list
};
// The sink a stream was delivered to took no more bytes; the sink knows why.
struct OutputStopped {};
}  // namespace ntfs_errors

// Where in the MFT an error was met: the record's number (its position in the
// MFT) and the absolute byte offset of the record in the source.
struct MftPlace {
  std::uint64_t record = 0;
  std::uint64_t offset = 0;
  bool operator==(const MftPlace&) const = default;
};

struct NtfsError {
  using Kind =
      std::variant<ntfs_errors::Read, ntfs_errors::BufferTooShort, ntfs_errors::InvalidJump, ntfs_errors::InvalidOemId,
                   ntfs_errors::InvalidMftSignature, ntfs_errors::InvalidBytesPerSector,
                   ntfs_errors::InvalidSectorsPerCluster, ntfs_errors::InvalidBootSignature,
                   ntfs_errors::InvalidFileRecordSize, ntfs_errors::InvalidAttribute, ntfs_errors::InvalidDataRun,
                   ntfs_errors::InvalidUtf16Name, ntfs_errors::InvalidUpdateSequenceArray, ntfs_errors::FixupMismatch,
                   ntfs_errors::OffsetOverflow, ntfs_errors::UnsupportedFileRecordSizeCode,
                   ntfs_errors::EncryptedUnsupported, ntfs_errors::DecompressionFailed, ntfs_errors::MftBeyondSource,
                   ntfs_errors::DataBeyondSource, ntfs_errors::UnsupportedCompressionUnit,
                   ntfs_errors::MftRecordUnreadable, ntfs_errors::MftRecordBeyondSource, ntfs_errors::ExtensionRecord,
                   ntfs_errors::InvalidAttributeListEntry, ntfs_errors::OutputStopped>;
  Kind kind;
  // The record the error was met in, when a record reader knows it; the
  // display text then ends with it.
  std::optional<MftPlace> place;

  NtfsError() = default;
  NtfsError(Kind k, std::optional<MftPlace> where = std::nullopt) : kind(std::move(k)), place(where) {}  // NOLINT

  // The user-visible text of this error; the only place the reader's texts live.
  [[nodiscard]] std::string display() const;
};

// Formats bytes as a bracketed list of two-digit lower-case hexadecimal bytes,
// for instance "[eb, 52, 90]".
[[nodiscard]] std::string hex_byte_list(const std::uint8_t* bytes, std::size_t count);

}  // namespace data_recovery::fs_ntfs

template <>
struct fmt::formatter<data_recovery::fs_ntfs::NtfsError> : fmt::formatter<std::string> {
  auto format(const data_recovery::fs_ntfs::NtfsError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
