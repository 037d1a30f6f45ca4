#include "data_recovery/safe_writer/safe_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/path_parts.hpp"
#include "data_recovery/core/read_error.hpp"
#include "data_recovery/core/sha256.hpp"

namespace data_recovery::safe_writer {

namespace fs = std::filesystem;
namespace errors = safe_writer_errors;

SafeWriterError SafeWriterError::io(int code) { return SafeWriterError{errors::Io{code, core::os_error_text(code)}}; }

std::string SafeWriterError::display() const {
  struct Visitor {
    std::string operator()(const errors::Io& e) const { return "I/O error: " + e.message; }
    std::string operator()(const errors::SameAsSource&) const { return "output path must not equal source path"; }
    std::string operator()(const errors::InsideSource& e) const {
      return fmt::format("output path {} must not be inside source directory {}", core::display_path(e.output),
                         core::display_path(e.source_directory));
    }
    std::string operator()(const errors::ParentMissing& e) const {
      return "output parent directory does not exist: " + core::display_path(e.path);
    }
  };
  return std::visit(Visitor{}, kind);
}

namespace {

// A file descriptor closed on every path out of the scope that owns it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  // Closes now and reports the system's verdict, so that a failed close is not
  // taken for a finished file.
  [[nodiscard]] std::expected<void, SafeWriterError> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected(SafeWriterError::io(errno));
    return {};
  }

 private:
  int fd_;
};

// The canonical absolute form of `path` (links followed, "." and ".." resolved),
// or the errno of the failure.
[[nodiscard]] std::expected<fs::path, int> resolve(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

// Writes every byte, going on after a short write until all are out.
[[nodiscard]] std::expected<void, SafeWriterError> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SafeWriterError::io(errno));
    }
    // A regular file that accepts nothing without an error cannot be finished.
    if (wrote == 0) return std::unexpected(SafeWriterError::io(EIO));
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

[[nodiscard]] std::expected<void, SafeWriterError> write_text(int fd, std::string_view text) {
  return write_all(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

std::expected<void, SafeWriterError> validate_output_path(const fs::path& source, const fs::path& output) {
  // The system's file interface ends a path at its first NUL byte, so a path
  // holding one would name some other file than the one checked here.
  if (source.native().find('\0') != std::string::npos || output.native().find('\0') != std::string::npos) {
    return std::unexpected(SafeWriterError::io(EINVAL));
  }
  if (core::same_components(source, output)) return std::unexpected(SafeWriterError{errors::SameAsSource{}});

  // A link to the source, or a spelling with "..": equal once both are resolved.
  // An output that does not exist yet cannot be resolved, and this check is skipped.
  const auto source_resolved = resolve(source);
  const auto output_resolved = resolve(output);
  if (source_resolved && output_resolved && core::same_components(*source_resolved, *output_resolved)) {
    return std::unexpected(SafeWriterError{errors::SameAsSource{}});
  }

  const auto source_parent = core::path_parent(source);
  if (!source_parent) return std::unexpected(SafeWriterError{errors::ParentMissing{source}});
  const auto source_directory = resolve(*source_parent);
  if (!source_directory) return std::unexpected(SafeWriterError::io(source_directory.error()));

  const auto output_parent = core::path_parent(output);
  if (!output_parent) return std::unexpected(SafeWriterError{errors::ParentMissing{output}});
  struct stat info {};
  if (::stat(output_parent->c_str(), &info) != 0) return std::unexpected(SafeWriterError{errors::ParentMissing{*output_parent}});
  const auto output_directory = resolve(*output_parent);
  if (!output_directory) return std::unexpected(SafeWriterError::io(output_directory.error()));

  // Only the source's own directory is refused; a subdirectory of it is accepted.
  if (core::same_components(*output_directory, *source_directory)) {
    return std::unexpected(SafeWriterError{errors::InsideSource{output, *source_directory}});
  }
  return {};
}

fs::path manifest_path_for(const fs::path& output) {
  if (const auto name = core::path_file_name(output)) {
    // A path with a final name always has a parent (possibly the empty path).
    return *core::path_parent(output) / (*name + ".manifest.txt");
  }
  return output / "recovered.manifest.txt";
}

std::expected<void, SafeWriterError> write_manifest(const RecoveryManifest& manifest) {
  // An earlier manifest of the same name is replaced, but a symbolic link there
  // is refused rather than followed: it could lead to the source or any other file.
  Fd file(::open(manifest.manifest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(SafeWriterError::io(errno));

  const std::string lines[] = {
      "source=" + core::display_path(manifest.source) + "\n",
      "output=" + core::display_path(manifest.output) + "\n",
      fmt::format("bytes_written={}\n", manifest.bytes_written),
      "sha256=" + manifest.sha256 + "\n",
  };
  for (const auto& line : lines) {
    if (auto wrote = write_text(file.get(), line); !wrote) return wrote;
  }
  if (manifest.source_record) {
    if (auto wrote = write_text(file.get(), fmt::format("source_record={}\n", *manifest.source_record)); !wrote) {
      return wrote;
    }
  }
  if (manifest.partial()) {
    std::string partial = "status=partial\n";
    for (const auto& range : manifest.missing) {
      fmt::format_to(std::back_inserter(partial), "missing_range={}-{}\n", range.offset, range.offset + range.length);
    }
    if (auto wrote = write_text(file.get(), partial); !wrote) return wrote;
  }
  return file.close();
}

std::expected<RecoveryManifest, SafeWriterError> write_recovered_file(const fs::path& source, const fs::path& output,
                                                                      std::span<const std::uint8_t> data,
                                                                      std::optional<std::uint64_t> source_record) {
  return write_recovered_file(source, output, data, source_record, DataDigest{});
}

std::expected<RecoveryManifest, SafeWriterError> write_recovered_file(const fs::path& source, const fs::path& output,
                                                                      std::span<const std::uint8_t> data,
                                                                      std::optional<std::uint64_t> source_record,
                                                                      const DataDigest& digest_of,
                                                                      std::vector<MissingRange> missing) {
  if (auto valid = validate_output_path(source, output); !valid) return std::unexpected(valid.error());

  std::string digest;
  if (!digest_of) digest = core::sha256_hex(data);

  // Exclusive creation: fails if any entry, a link included, is already there.
  Fd file(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(SafeWriterError::io(errno));

  if (auto wrote = write_all(file.get(), data); !wrote) return std::unexpected(wrote.error());
  if (digest_of) digest = digest_of(data);

  RecoveryManifest manifest{source, output, manifest_path_for(output), std::move(digest), data.size(),
                            source_record, std::move(missing)};
  if (auto written = write_manifest(manifest); !written) return std::unexpected(written.error());

  if (auto closed = file.close(); !closed) return std::unexpected(closed.error());
  return manifest;
}

}  // namespace data_recovery::safe_writer
