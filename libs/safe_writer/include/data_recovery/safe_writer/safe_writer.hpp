#pragma once
// The one way recovered bytes leave the system: the output path is checked
// against the source, the output is created without ever replacing an existing
// entry, and a manifest beside it records where the bytes came from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace data_recovery::safe_writer {

// A range of a recovered file, relative to its first byte, that could not be
// read or was not on the disk any more; the written file holds zeros there.
struct MissingRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const MissingRange&, const MissingRange&) = default;
};

// The record of one recovered file, returned to the caller and written to the
// manifest file.
struct RecoveryManifest {
  std::filesystem::path source;         // as the caller gave it
  std::filesystem::path output;         // as the caller gave it
  std::filesystem::path manifest_path;  // manifest_path_for(output)
  std::string sha256;                   // 64 lower-case hexadecimal characters
  std::uint64_t bytes_written = 0;      // the full length of the data
  std::optional<std::uint64_t> source_record;  // e.g. the MFT record number
  // Empty for a complete file; otherwise the file is partial and these ranges,
  // in ascending order, hold zeros instead of the file's bytes.
  std::vector<MissingRange> missing;

  [[nodiscard]] bool partial() const { return !missing.empty(); }
};

namespace safe_writer_errors {
// The operating system refused a resolution, a creation, a write or a close.
struct Io {
  int code = 0;         // errno value
  std::string message;  // the operating system's description of `code`
};
struct SameAsSource {};
struct InsideSource {
  std::filesystem::path output;            // as passed in
  std::filesystem::path source_directory;  // canonical
};
struct ParentMissing {
  std::filesystem::path path;
};
}  // namespace safe_writer_errors

struct SafeWriterError {
  std::variant<safe_writer_errors::Io, safe_writer_errors::SameAsSource, safe_writer_errors::InsideSource,
               safe_writer_errors::ParentMissing>
      kind;

  // Builds an Io error from an errno value, with the system's text for it.
  [[nodiscard]] static SafeWriterError io(int code);

  // The user-visible text of this error.
  [[nodiscard]] std::string display() const;
};

// Checks that `output` is neither the source (as written or after resolution)
// nor in the source's own directory, and that its parent directory exists;
// fails with SameAsSource, InsideSource, ParentMissing or Io, first rule first.
[[nodiscard]] std::expected<void, SafeWriterError> validate_output_path(const std::filesystem::path& source,
                                                                        const std::filesystem::path& output);

// Returns the manifest path of `output`: its final name with ".manifest.txt"
// appended, or "recovered.manifest.txt" inside `output` when it has no name.
[[nodiscard]] std::filesystem::path manifest_path_for(const std::filesystem::path& output);

// Creates or replaces `manifest.manifest_path` with the key=value lines (a
// partial file adds "status=partial" and one "missing_range=START-END" line per
// range, END exclusive, after the others); fails with Io, leaving the lines
// written so far.
[[nodiscard]] std::expected<void, SafeWriterError> write_manifest(const RecoveryManifest& manifest);

// Validates the paths, creates `output` (failing if anything exists there),
// writes `data` and then the manifest. Fails with the validation error before
// anything is created, or with Io; a failed write leaves the partial output.
[[nodiscard]] std::expected<RecoveryManifest, SafeWriterError> write_recovered_file(
    const std::filesystem::path& source, const std::filesystem::path& output, std::span<const std::uint8_t> data,
    std::optional<std::uint64_t> source_record);

// Gives the SHA-256 of exactly `data` as 64 lower-case hexadecimal characters.
using DataDigest = std::function<std::string(std::span<const std::uint8_t> data)>;

// The same, taking the manifest's digest from `digest`, which is asked once,
// after the data has been written: a digest computed alongside the reading
// and writing (core::FollowingSha256) is then collected instead of made in a
// pass of its own. Nothing else changes: validation, creation, writing and
// their errors are those above, and the digest is not asked for when they fail.
// `missing` names the ranges of `data` that are zeros standing for bytes that
// could not be recovered; the manifest then records the file as partial.
[[nodiscard]] std::expected<RecoveryManifest, SafeWriterError> write_recovered_file(
    const std::filesystem::path& source, const std::filesystem::path& output, std::span<const std::uint8_t> data,
    std::optional<std::uint64_t> source_record, const DataDigest& digest, std::vector<MissingRange> missing = {});

}  // namespace data_recovery::safe_writer

template <>
struct fmt::formatter<data_recovery::safe_writer::SafeWriterError> : fmt::formatter<std::string> {
  auto format(const data_recovery::safe_writer::SafeWriterError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
