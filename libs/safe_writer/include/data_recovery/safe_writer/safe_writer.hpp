#pragma once
// The one way recovered bytes leave the system: the output's directory is
// opened once and checked by identity against the source's directories, the
// bytes go into an unnamed file there, and the file and the manifest that
// records where the bytes came from get their names only when both are
// complete, never replacing an existing entry.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  std::filesystem::path source;                // as the caller gave it
  std::filesystem::path output;                // as the caller gave it
  std::filesystem::path manifest_path;         // manifest_path_for(output)
  std::string sha256;                          // 64 lower-case hexadecimal characters
  std::uint64_t bytes_written = 0;             // the full length of the data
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
  // How many levels below `source_directory` the output's directory is; 0 when
  // it is that directory itself.
  std::size_t depth = 0;
};
struct ParentMissing {
  std::filesystem::path path;
};
// A control character (a line feed, a tab, ...) in a path that the manifest
// records: its line could no longer be told apart from the others.
struct ControlCharacter {
  bool in_source = false;      // the source path rather than the output path
  std::filesystem::path path;  // as passed in
};
// The output path names a directory ("/", "out/.", "out/", or an existing
// directory) rather than a file to create.
struct OutputIsDirectory {
  std::filesystem::path output;  // as passed in
};
// Something already has the manifest's name; it is never replaced.
struct ManifestExists {
  std::filesystem::path manifest;
};
// The source is a disk device and the output's file system lives on that disk
// (on the device itself or one of its partitions, or, for a partition, on its
// disk): writing there could overwrite what is still to be recovered.
struct OnSourceDisk {
  std::filesystem::path output;  // as passed in
  std::string device;            // the device node of the output's file system, e.g. "/dev/loop3p1"
};
}  // namespace safe_writer_errors

struct SafeWriterError {
  std::variant<safe_writer_errors::Io, safe_writer_errors::SameAsSource, safe_writer_errors::InsideSource,
               safe_writer_errors::ParentMissing, safe_writer_errors::ControlCharacter,
               safe_writer_errors::OutputIsDirectory, safe_writer_errors::ManifestExists,
               safe_writer_errors::OnSourceDisk>
      kind;

  // Builds an Io error from an errno value, with the system's text for it.
  [[nodiscard]] static SafeWriterError io(int code);

  // The user-visible text of this error.
  [[nodiscard]] std::string display() const;
};

// Checks that a file may be recovered to `output`, without creating anything;
// fails with the first rule that fires, in this order:
//  - a NUL byte in either path: Io (EINVAL);
//  - a control character in the output path, then in the source path:
//    ControlCharacter;
//  - the two paths equal component by component, or after both are resolved:
//    SameAsSource;
//  - an output path that names a directory by its spelling ("/", a trailing
//    separator, a final "." or ".."): OutputIsDirectory;
//  - a source path without a parent (a root): ParentMissing; a source whose
//    metadata or directories cannot be read or resolved: Io;
//  - an output's directory (a bare name's is the current directory) that
//    cannot be reached: ParentMissing; one that is not a directory: Io (ENOTDIR);
//  - an entry at the output's name that is the source (same device and inode,
//    also through a link): SameAsSource; a directory there: OutputIsDirectory;
//  - an output's directory that is, or lies at any depth below, the source's
//    directory (that of the path as given and that of the resolved path), or
//    any directory holding another link to the source: InsideSource;
//  - an existing entry at the output's name: Io (EEXIST); at the manifest's
//    name: ManifestExists.
// Directories are compared by device and inode, so a symbolic link, a bind
// mount or another letter case reaching the same directory is caught.
[[nodiscard]] std::expected<void, SafeWriterError> validate_output_path(const std::filesystem::path& source,
                                                                        const std::filesystem::path& output);

// Refuses, with OnSourceDisk, an output whose file system lives on the disk
// the source belongs to, when the source is a block device: the output's own
// device, or that of its nearest existing ancestor directory for a path still
// to be created, is the source device, one of its partitions, the disk of a
// source partition or one of that disk's partitions. Anything else passes,
// including outputs whose device cannot be told. Nothing is created or read.
// validate_output_path, SafeOutput::open and OutputDirectory::open check this
// too; callers check it before reading the source.
[[nodiscard]] std::expected<void, SafeWriterError> check_not_on_source_disk(const std::filesystem::path& source,
                                                                            const std::filesystem::path& output);

// Refuses an output that is replaced when it exists (the bad-sector map) where
// replacing it could reach the source: its directory is, or lies at any depth
// below, the source's directory, or holds another link to the source
// (InsideSource), or lies on the source's disk (OnSourceDisk). A directory that
// cannot be opened passes: writing there reports its own error. Nothing is
// created.
[[nodiscard]] std::expected<void, SafeWriterError> check_replaced_output(const std::filesystem::path& source,
                                                                         const std::filesystem::path& output);

// Returns the manifest path of `output`: its final name with ".manifest.txt"
// appended, or "recovered.manifest.txt" inside `output` when it has no name.
[[nodiscard]] std::filesystem::path manifest_path_for(const std::filesystem::path& output);

// The manifest's key=value lines: source, output, bytes_written, sha256, then
// source_record when there is one, then for a partial file "status=partial"
// and one "missing_range=START-END" line per range (END exclusive).
[[nodiscard]] std::string manifest_text(const RecoveryManifest& manifest);

// Creates `manifest.manifest_path` with manifest_text(): written in full under
// no name, then given its name without replacing anything. Fails with Io,
// leaving nothing behind; an existing entry of that name gives EEXIST.
[[nodiscard]] std::expected<void, SafeWriterError> write_manifest(const RecoveryManifest& manifest);
// The same, with `extra_lines` ("key=value\n" lines, such as an image's
// counts of rescued and unreadable bytes) after manifest_text().
[[nodiscard]] std::expected<void, SafeWriterError> write_manifest(const RecoveryManifest& manifest,
                                                                  std::string_view extra_lines);

// An output directory opened once and checked against the source as
// validate_output_path checks an output's directory. Everything created
// through it lands in that very directory, whatever its path names later.
class OutputDirectory {
 public:
  // `directory` must exist; fails with ControlCharacter, ParentMissing (it
  // cannot be reached), Io or InsideSource (with `directory` as the output).
  [[nodiscard]] static std::expected<OutputDirectory, SafeWriterError> open(const std::filesystem::path& source,
                                                                            const std::filesystem::path& directory);
  OutputDirectory(OutputDirectory&&) noexcept;
  OutputDirectory& operator=(OutputDirectory&&) noexcept;
  ~OutputDirectory();

  [[nodiscard]] const std::filesystem::path& path() const;

  // Opens the directory `name` (one path component) inside this one, creating
  // it when it is missing, without following a symbolic link planted there:
  // a link, or anything else that is not a directory, fails with Io (ELOOP or
  // ENOTDIR). The child is checked against the source as this one was (a
  // directory of the source, or another disk of a source device, is refused)
  // and is pinned like it; its path is this path joined with `name`. A name
  // that is empty, ".", "..", holds "/" or a control character fails with
  // OutputIsDirectory or ControlCharacter before anything is created.
  [[nodiscard]] std::expected<OutputDirectory, SafeWriterError> open_child(const std::string& name) const;

  // True when anything (a symbolic link included, not followed) has the name
  // `name` in this directory; fails with Io when that cannot be told.
  [[nodiscard]] std::expected<bool, SafeWriterError> has_entry(const std::string& name) const;

  // Creates the regular file `name` in this directory exclusively (never
  // replacing anything, never through a link) for writing, and answers its
  // descriptor, which the caller owns and closes. Fails with Io (EEXIST when
  // anything has the name) or as open_child does for a bad name.
  [[nodiscard]] std::expected<int, SafeWriterError> create_file(const std::string& name) const;

 private:
  friend class SafeOutput;
  struct State;
  explicit OutputDirectory(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// One recovered file being written. open() checks the paths and both names
// and creates an unnamed file in the output's directory; write() appends
// bytes block by block; commit() writes the manifest the same way and then
// gives the file and the manifest their names. Until commit() succeeds
// neither name exists; an output destroyed without a successful commit (after
// a failed write, say) leaves nothing behind, and a later attempt at the same
// name starts afresh.
class SafeOutput {
 public:
  struct Options {
    // Where the file system offers unnamed files they are used; otherwise, or
    // when this is false, the bytes go to a hidden temporary name that is
    // removed on failure.
    bool unnamed_files = true;
    // False: no manifest is written beside the file (the caller records the
    // file elsewhere, as a bulk recovery's report does), and only the file's
    // own name must be free.
    bool manifest = true;
  };

  [[nodiscard]] static std::expected<SafeOutput, SafeWriterError> open(const std::filesystem::path& source,
                                                                       const std::filesystem::path& output,
                                                                       Options options);
  [[nodiscard]] static std::expected<SafeOutput, SafeWriterError> open(const std::filesystem::path& source,
                                                                       const std::filesystem::path& output);
  // A file named `name` (one path component) in an already checked directory;
  // the output path is the directory's path joined with `name`.
  [[nodiscard]] static std::expected<SafeOutput, SafeWriterError> open(const OutputDirectory& directory,
                                                                       const std::string& name, Options options);
  [[nodiscard]] static std::expected<SafeOutput, SafeWriterError> open(const OutputDirectory& directory,
                                                                       const std::string& name);
  SafeOutput(SafeOutput&&) noexcept;
  SafeOutput& operator=(SafeOutput&&) noexcept;
  ~SafeOutput();

  // Appends every byte, retrying short writes; fails with Io. After a failure
  // every further call fails with the same error.
  [[nodiscard]] std::expected<void, SafeWriterError> write(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint64_t bytes_written() const;

  // Appends up to `length` bytes of the file `fd` (open for reading) from
  // `offset`, copied by the kernel (within one file system by
  // copy_file_range, across file systems by sendfile). Answers how many were
  // appended, from the first: fewer when the kernel would not copy or a read
  // of `fd` failed, and the output stays as it was after them, so that the
  // rest can be appended by write(). Fails (and fails the output) only when
  // the output is no longer usable.
  [[nodiscard]] std::expected<std::uint64_t, SafeWriterError> append_copy(int fd, std::uint64_t offset,
                                                                          std::uint64_t length);

  // Hands the bytes [offset, offset + length) already written to `visit`, in
  // order and in pieces: mapped read-only from the file, or read back into
  // one reused buffer where they cannot be mapped. Safe beside appends on
  // another thread. Fails with Io (EIO when the file is shorter).
  [[nodiscard]] std::expected<void, SafeWriterError> visit_written(
      std::uint64_t offset, std::uint64_t length,
      const std::function<void(std::span<const std::uint8_t>)>& visit) const;

  // Sets the file's modification time (its access time too) to `when`; call
  // it after the last write, since a write moves the time again. Fails with Io.
  [[nodiscard]] std::expected<void, SafeWriterError> set_modified_time(const timespec& when);

  // Completes the file: the manifest records `sha256` (the caller's digest of
  // the bytes written), `source_record` and `missing`; then the file and the
  // manifest are named. Fails with Io (EEXIST when either name was taken in
  // the meantime), leaving nothing behind. Callable once.
  [[nodiscard]] std::expected<RecoveryManifest, SafeWriterError> commit(std::string sha256,
                                                                        std::optional<std::uint64_t> source_record,
                                                                        std::vector<MissingRange> missing = {});

 private:
  struct State;
  explicit SafeOutput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Validates the paths, writes `data` through a SafeOutput and commits it with
// the SHA-256 of `data`. Fails with the validation error before anything is
// created, or with Io; a failure leaves nothing behind.
[[nodiscard]] std::expected<RecoveryManifest, SafeWriterError> write_recovered_file(
    const std::filesystem::path& source, const std::filesystem::path& output, std::span<const std::uint8_t> data,
    std::optional<std::uint64_t> source_record);

// Gives the SHA-256 of exactly `data` as 64 lower-case hexadecimal characters.
using DataDigest = std::function<std::string(std::span<const std::uint8_t> data)>;

// The same, taking the manifest's digest from `digest`, which is asked once,
// after the data has been written (and before it is named): a digest computed
// alongside the reading and writing (core::FollowingSha256) is then collected
// instead of made in a pass of its own. Nothing else changes: validation,
// creation, writing and their errors are those above, and the digest is not
// asked for when they fail. `missing` names the ranges of `data` that are
// zeros standing for bytes that could not be recovered; the manifest then
// records the file as partial.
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
