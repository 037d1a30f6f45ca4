#include "data_recovery/safe_writer/safe_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/path_parts.hpp"
#include "data_recovery/core/read_error.hpp"
#include "data_recovery/core/sha256.hpp"

namespace data_recovery::safe_writer {

namespace fs = std::filesystem;
namespace errors = safe_writer_errors;

namespace {

// A path as the user should see it in a message about control characters: in
// double quotes, with those characters (and quotes and backslashes) escaped.
std::string escaped(const fs::path& path) {
  const std::string text = core::display_path(path);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The sysfs directory of the block device `dev`, resolved, or nothing.
std::optional<fs::path> sysfs_block_dir(dev_t dev) {
  std::error_code ec;
  auto dir = fs::canonical(fmt::format("/sys/dev/block/{}:{}", major(dev), minor(dev)), ec);
  if (ec) return std::nullopt;
  return dir;
}

// True when `inner` is `outer` or lies below it.
bool same_or_below(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The check of check_not_on_source_disk for an output on the file system of
// device `output_dev`.
std::expected<void, SafeWriterError> check_device(const fs::path& source, dev_t output_dev, const fs::path& output) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  const auto refuse = [&]() -> std::expected<void, SafeWriterError> {
    const auto dir = sysfs_block_dir(output_dev);
    const std::string name =
        dir ? "/dev/" + dir->filename().string() : fmt::format("device {}:{}", major(output_dev), minor(output_dev));
    return std::unexpected(SafeWriterError{errors::OnSourceDisk{output, name}});
  };
  if (output_dev == st.st_rdev) return refuse();
  const auto source_dir = sysfs_block_dir(st.st_rdev);
  const auto output_dir = sysfs_block_dir(output_dev);
  if (!source_dir || !output_dir) return {};
  // A partition's sysfs directory lies in its disk's.
  std::error_code ec;
  const fs::path disk = fs::exists(*source_dir / "partition", ec) ? source_dir->parent_path() : *source_dir;
  if (same_or_below(*output_dir, disk)) return refuse();
  return {};
}

}  // namespace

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
    std::string operator()(const errors::ControlCharacter& e) const {
      return fmt::format("{} path must not contain control characters such as line breaks: {}",
                         e.in_source ? "source" : "output", escaped(e.path));
    }
    std::string operator()(const errors::OutputIsDirectory& e) const {
      return fmt::format("output path {} is a directory; name a file to create", core::display_path(e.output));
    }
    std::string operator()(const errors::ManifestExists& e) const {
      return fmt::format("manifest {} already exists and is not replaced", core::display_path(e.manifest));
    }
    std::string operator()(const errors::OnSourceDisk& e) const {
      return fmt::format(
          "output path {} is on {}, a part of the source disk; recovered data is never written to the disk it "
          "is recovered from",
          core::display_path(e.output), e.device);
    }
  };
  return std::visit(Visitor{}, kind);
}

namespace {

// A file descriptor closed on every path out of the scope that owns it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes now and reports the system's verdict, so that a failed close is not
  // taken for a finished file.
  [[nodiscard]] std::expected<void, SafeWriterError> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(SafeWriterError::io(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

[[nodiscard]] std::expected<Identity, int> identity_of_fd(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  return identity_of(info);
}

// The canonical absolute form of `path` (links followed, "." and ".." resolved),
// or the errno of the failure.
[[nodiscard]] std::expected<fs::path, int> resolve(const fs::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return fs::path(resolved.get());
}

// Where the kernel says an open directory is, for messages.
[[nodiscard]] std::optional<fs::path> path_of_fd(int fd) {
  std::array<char, PATH_MAX> buffer{};
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
  return fs::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

// A byte that would break the manifest's lines or hide in a message: C0
// controls, DEL, and the C1 controls as UTF-8 (C2 80 .. C2 9F).
[[nodiscard]] bool has_control_character(const fs::path& path) {
  const std::string& text = path.native();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// An output path split into the directory to open and the final name. The
// directory of a bare name is the current one.
struct OutputParts {
  fs::path directory;
  std::string name;
};

// Nothing when the spelling names a directory: empty final component (a
// trailing separator, "/"), ".", "..".
[[nodiscard]] std::optional<OutputParts> split_output(const fs::path& output) {
  const std::string& text = output.native();
  const auto slash = text.rfind('/');
  std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  fs::path directory = slash == std::string::npos ? fs::path(".")
                       : slash == 0               ? fs::path("/")
                                                  : fs::path(text.substr(0, slash));
  return OutputParts{std::move(directory), std::move(name)};
}

// The source's identity and the directories it counts as being in: that of
// the path as given and that of the fully resolved path (a symbolic link,
// /proc/self/fd/N or /dev/fd/N leads elsewhere).
struct SourceInfo {
  Identity file;
  struct Directory {
    Identity id;
    fs::path canonical;
  };
  std::vector<Directory> directories;
};

[[nodiscard]] std::expected<SourceInfo::Directory, SafeWriterError> directory_info(const fs::path& directory) {
  Fd fd(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SafeWriterError::io(errno));
  const auto id = identity_of_fd(fd.get());
  if (!id) return std::unexpected(SafeWriterError::io(id.error()));
  auto canonical = resolve(directory);
  if (!canonical) return std::unexpected(SafeWriterError::io(canonical.error()));
  return SourceInfo::Directory{*id, std::move(*canonical)};
}

[[nodiscard]] std::expected<SourceInfo, SafeWriterError> source_info(const fs::path& source) {
  const auto given_parent = core::path_parent(source);
  if (!given_parent) return std::unexpected(SafeWriterError{errors::ParentMissing{source}});
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) return std::unexpected(SafeWriterError::io(errno));
  SourceInfo result;
  result.file = identity_of(info);

  auto given = directory_info(given_parent->empty() ? fs::path(".") : *given_parent);
  if (!given) return std::unexpected(given.error());
  result.directories.push_back(std::move(*given));

  const auto resolved = resolve(source);
  if (!resolved) return std::unexpected(SafeWriterError::io(resolved.error()));
  auto real = directory_info(resolved->parent_path());
  if (!real) return std::unexpected(real.error());
  if (real->id != result.directories.front().id) result.directories.push_back(std::move(*real));
  return result;
}

// True when the directory open as `dir` holds a link to the file `file` under
// any name. A directory that cannot be listed is taken as holding none.
[[nodiscard]] bool holds_link_to(int dir, const Identity& file) {
  const int listing_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return false;
  }
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_ino != file.ino && entry->d_type != DT_UNKNOWN) continue;
    struct stat info {};
    if (::fstatat(listing_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && identity_of(info) == file) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// Walks from the open directory `dir` up to the root through "..", refusing
// when a level is one of the source's directories or holds a link to the
// source. `dir` itself is what the file will be created in, so what is
// checked here is what is used.
[[nodiscard]] std::expected<void, SafeWriterError> check_directory_chain(const SourceInfo& source, int dir,
                                                                         const fs::path& output) {
  Fd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return std::unexpected(SafeWriterError::io(errno));
  // A chain of directories is far shorter than this; the bound only makes an
  // impossible loop finite.
  for (std::size_t depth = 0; depth < 65536; ++depth) {
    const auto here = identity_of_fd(current.get());
    if (!here) return std::unexpected(SafeWriterError::io(here.error()));
    for (const auto& directory : source.directories) {
      if (directory.id == *here) {
        return std::unexpected(SafeWriterError{errors::InsideSource{output, directory.canonical, depth}});
      }
    }
    if (holds_link_to(current.get(), source.file)) {
      auto where = path_of_fd(current.get());
      return std::unexpected(
          SafeWriterError{errors::InsideSource{output, where ? *where : source.directories.front().canonical, depth}});
    }
    Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return std::unexpected(SafeWriterError::io(errno));
    const auto up = identity_of_fd(parent.get());
    if (!up) return std::unexpected(SafeWriterError::io(up.error()));
    if (*up == *here) return {};  // the root is its own parent
    current = std::move(parent);
  }
  return std::unexpected(SafeWriterError::io(ELOOP));
}

[[nodiscard]] std::expected<void, SafeWriterError> check_text(const fs::path& source, const fs::path& output) {
  // The system's file interface ends a path at its first NUL byte, so a path
  // holding one would name some other file than the one checked here.
  if (source.native().find('\0') != std::string::npos || output.native().find('\0') != std::string::npos) {
    return std::unexpected(SafeWriterError::io(EINVAL));
  }
  if (has_control_character(output)) return std::unexpected(SafeWriterError{errors::ControlCharacter{false, output}});
  if (has_control_character(source)) return std::unexpected(SafeWriterError{errors::ControlCharacter{true, source}});
  return {};
}

// Opens `directory` for creating files in, or reports why it cannot be used.
[[nodiscard]] std::expected<Fd, SafeWriterError> open_directory(const fs::path& directory, const fs::path& as_passed) {
  Fd fd(::open(directory.c_str(), O_PATH | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(SafeWriterError{errors::ParentMissing{as_passed}});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(SafeWriterError::io(errno));
  if (!S_ISDIR(info.st_mode)) return std::unexpected(SafeWriterError::io(ENOTDIR));
  return fd;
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

// Whether an entry of `name` exists in `dir` (a link is not followed), or the
// errno of a check that could not be made.
[[nodiscard]] std::expected<bool, int> entry_exists(int dir, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errno);
}

// The checks of both names inside the opened directory, in the documented
// order around the directory walk (left out for a directory checked before).
[[nodiscard]] std::expected<void, SafeWriterError> check_names(const SourceInfo& source, int dir,
                                                               const std::string& name, const fs::path& output,
                                                               const std::optional<fs::path>& manifest, bool walk) {
  // Nothing under the name (the usual case) needs no look through a link.
  auto output_exists = entry_exists(dir, name);
  struct stat info {};
  if ((!output_exists || *output_exists) && ::fstatat(dir, name.c_str(), &info, 0) == 0) {
    if (identity_of(info) == source.file) return std::unexpected(SafeWriterError{errors::SameAsSource{}});
    if (S_ISDIR(info.st_mode)) return std::unexpected(SafeWriterError{errors::OutputIsDirectory{output}});
  }
  if (walk) {
    if (auto chain = check_directory_chain(source, dir, output); !chain) return chain;
    // Looked at again after the walk, right before the manifest's name: a
    // writer that took both names meanwhile is then met at the file's name.
    output_exists = entry_exists(dir, name);
  }
  if (!output_exists) return std::unexpected(SafeWriterError::io(output_exists.error()));
  if (*output_exists) return std::unexpected(SafeWriterError::io(EEXIST));
  if (!manifest) return {};
  const std::string manifest_name = name + ".manifest.txt";
  const auto manifest_exists = entry_exists(dir, manifest_name);
  if (!manifest_exists) return std::unexpected(SafeWriterError::io(manifest_exists.error()));
  if (*manifest_exists) {
    // Both names taken since the file's was looked at: the file's name is the answer.
    if (const auto now = entry_exists(dir, name); now && *now) return std::unexpected(SafeWriterError::io(EEXIST));
    return std::unexpected(SafeWriterError{errors::ManifestExists{*manifest}});
  }
  return {};
}

// A file under construction in a directory: unnamed where the file system
// allows it, otherwise under a hidden temporary name. publish() gives it its
// final name without replacing anything; until then, and after a failure,
// destroying it leaves nothing behind.
class PendingFile {
 public:
  PendingFile() = default;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  PendingFile(PendingFile&& other) noexcept
      : dir_(std::exchange(other.dir_, -1)),
        fd_(std::move(other.fd_)),
        id_(other.id_),
        temp_name_(std::move(other.temp_name_)),
        final_name_(std::move(other.final_name_)) {
    other.temp_name_.clear();
    other.final_name_.clear();
  }
  PendingFile& operator=(PendingFile&& other) noexcept {
    if (this != &other) {
      discard();
      dir_ = std::exchange(other.dir_, -1);
      fd_ = std::move(other.fd_);
      id_ = other.id_;
      temp_name_ = std::exchange(other.temp_name_, {});
      final_name_ = std::exchange(other.final_name_, {});
    }
    return *this;
  }
  ~PendingFile() { discard(); }

  [[nodiscard]] static std::expected<PendingFile, SafeWriterError> create(int dir, bool unnamed) {
    PendingFile file;
    file.dir_ = dir;
    // An unnamed file is named later through /proc/self/fd; without that it
    // could only be named with a privilege, so the temporary name is used.
    static const bool proc_fd = ::access("/proc/self/fd", X_OK) == 0;
    if (unnamed && proc_fd) {
      const int fd = ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
      if (fd >= 0) {
        file.fd_ = Fd(fd);
        if (auto known = file.learn_identity(); !known) return std::unexpected(known.error());
        return file;
      }
      // File systems without unnamed files answer one of these; anything
      // else is a real failure of this directory.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
        return std::unexpected(SafeWriterError::io(errno));
      }
    }
    std::random_device entropy;
    std::mt19937_64 random((static_cast<std::uint64_t>(entropy()) << 32U) ^ entropy());
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format(".recovering-{:016x}.tmp", random());
      const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        file.fd_ = Fd(fd);
        file.temp_name_ = std::move(name);
        if (auto known = file.learn_identity(); !known) return std::unexpected(known.error());
        return file;
      }
      if (errno != EEXIST) return std::unexpected(SafeWriterError::io(errno));
    }
    return std::unexpected(SafeWriterError::io(EEXIST));
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Names the file `name` in its directory; fails with EEXIST when anything
  // has that name, which is left as it is.
  [[nodiscard]] std::expected<void, SafeWriterError> publish(const std::string& name) {
    if (temp_name_.empty()) {
      // Naming the descriptor itself needs a privilege: a process that has
      // it is spared the walk through /proc, one without it tries once.
      enum : int { kUntried, kDescriptor, kProc };
      static std::atomic<int> way{kUntried};
      if (way.load(std::memory_order_relaxed) != kProc) {
        if (::linkat(fd_.get(), "", dir_, name.c_str(), AT_EMPTY_PATH) == 0) {
          way.store(kDescriptor, std::memory_order_relaxed);
          final_name_ = name;
          return {};
        }
        if (errno == EEXIST) return std::unexpected(SafeWriterError::io(EEXIST));
        // Without the privilege; any other failure is met again below.
        if (errno == ENOENT || errno == EPERM) way.store(kProc, std::memory_order_relaxed);
      }
      const std::string self = fmt::format("/proc/self/fd/{}", fd_.get());
      if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        return std::unexpected(SafeWriterError::io(errno));
      }
    } else {
      if (::renameat2(dir_, temp_name_.c_str(), dir_, name.c_str(), RENAME_NOREPLACE) != 0) {
        // Without an exclusive rename: a hard link, then the temporary name goes.
        if (errno != EINVAL && errno != ENOSYS) return std::unexpected(SafeWriterError::io(errno));
        if (::linkat(dir_, temp_name_.c_str(), dir_, name.c_str(), 0) != 0) {
          return std::unexpected(SafeWriterError::io(errno));
        }
        remove_if_ours(temp_name_);
      }
      temp_name_.clear();
    }
    final_name_ = name;
    return {};
  }

  // Takes a published file back: its name goes (when it is still this file).
  void unpublish() {
    if (!final_name_.empty()) remove_if_ours(final_name_);
    final_name_.clear();
  }

  // The file is finished and named: closes it, reporting the system's verdict.
  [[nodiscard]] std::expected<void, SafeWriterError> close() { return fd_.close(); }

  // Keeps the name given by publish() from now on; until then a failure
  // after close() still takes the name back.
  void keep() { final_name_.clear(); }

 private:
  [[nodiscard]] std::expected<void, SafeWriterError> learn_identity() {
    const auto id = identity_of_fd(fd_.get());
    if (!id) return std::unexpected(SafeWriterError::io(id.error()));
    id_ = *id;
    return {};
  }

  // Removes `name` from the directory only when it is still this file, so that
  // an entry someone else put there is never taken away.
  void remove_if_ours(const std::string& name) const {
    if (dir_ < 0) return;
    struct stat there {};
    if (::fstatat(dir_, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (identity_of(there) == id_) ::unlinkat(dir_, name.c_str(), 0);
  }

  void discard() {
    if (!temp_name_.empty()) remove_if_ours(temp_name_);
    if (!final_name_.empty()) remove_if_ours(final_name_);
    temp_name_.clear();
    final_name_.clear();
    fd_.reset();
  }

  int dir_ = -1;  // borrowed from the owner of the directory
  Fd fd_;
  Identity id_;
  std::string temp_name_;   // empty for an unnamed file, and once published
  std::string final_name_;  // set from publish() until keep()
};

}  // namespace

fs::path manifest_path_for(const fs::path& output) {
  // A path with a final name always has a parent (possibly the empty path).
  const auto name = core::path_file_name(output);
  const auto parent = core::path_parent(output);
  if (name && parent) return *parent / (*name + ".manifest.txt");
  return output / "recovered.manifest.txt";
}

std::string manifest_text(const RecoveryManifest& manifest) {
  std::string text = "source=" + core::display_path(manifest.source) + "\n" +
                     "output=" + core::display_path(manifest.output) + "\n" +
                     fmt::format("bytes_written={}\n", manifest.bytes_written) + "sha256=" + manifest.sha256 + "\n";
  if (manifest.source_record) fmt::format_to(std::back_inserter(text), "source_record={}\n", *manifest.source_record);
  if (manifest.partial()) {
    text += "status=partial\n";
    for (const auto& range : manifest.missing) {
      fmt::format_to(std::back_inserter(text), "missing_range={}-{}\n", range.offset, range.offset + range.length);
    }
  }
  return text;
}

// ---------------------------------------------------------------- directories

struct OutputDirectory::State {
  SourceInfo source;
  fs::path source_path;
  fs::path path;
  Fd fd;
};

OutputDirectory::OutputDirectory(std::unique_ptr<State> state) : state_(std::move(state)) {}
OutputDirectory::OutputDirectory(OutputDirectory&&) noexcept = default;
OutputDirectory& OutputDirectory::operator=(OutputDirectory&&) noexcept = default;
OutputDirectory::~OutputDirectory() = default;
const fs::path& OutputDirectory::path() const { return state_->path; }

std::expected<OutputDirectory, SafeWriterError> OutputDirectory::open(const fs::path& source,
                                                                      const fs::path& directory) {
  if (auto text = check_text(source, directory); !text) return std::unexpected(text.error());
  auto info = source_info(source);
  if (!info) return std::unexpected(info.error());
  auto fd = open_directory(directory.empty() ? fs::path(".") : directory, directory);
  if (!fd) return std::unexpected(fd.error());
  if (auto chain = check_directory_chain(*info, fd->get(), directory); !chain) return std::unexpected(chain.error());
  struct stat dir_stat {};
  if (::fstat(fd->get(), &dir_stat) == 0) {
    if (auto disk = check_device(source, dir_stat.st_dev, directory); !disk) return std::unexpected(disk.error());
  }
  auto state = std::make_unique<State>();
  state->source = std::move(*info);
  state->source_path = source;
  state->path = directory;
  state->fd = std::move(*fd);
  return OutputDirectory(std::move(state));
}

namespace {

// A name for one entry inside an output directory: one component, no control
// characters.
[[nodiscard]] std::expected<void, SafeWriterError> check_component(const fs::path& source, const fs::path& joined,
                                                                   const std::string& name) {
  if (auto text = check_text(source, joined); !text) return std::unexpected(text.error());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(SafeWriterError{errors::OutputIsDirectory{joined}});
  }
  return {};
}

}  // namespace

std::expected<OutputDirectory, SafeWriterError> OutputDirectory::open_child(const std::string& name) const {
  const State& here = *state_;
  const fs::path joined = here.path / name;
  if (auto ok = check_component(here.source_path, joined, name); !ok) return std::unexpected(ok.error());
  if (::mkdirat(here.fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(SafeWriterError::io(errno));
  }
  // O_NOFOLLOW with O_PATH would open a link itself; O_DIRECTORY then refuses it.
  Fd fd(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int code = errno;
    struct stat there {};
    const bool link =
        ::fstatat(here.fd.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(there.st_mode);
    return std::unexpected(SafeWriterError::io(link ? ELOOP : code));
  }
  struct stat child {};
  struct stat parent {};
  if (::fstat(fd.get(), &child) != 0 || ::fstat(here.fd.get(), &parent) != 0) {
    return std::unexpected(SafeWriterError::io(errno));
  }
  // A mount or bind mount inside the output can lead back to the source.
  for (const auto& directory : here.source.directories) {
    if (directory.id == identity_of(child)) {
      return std::unexpected(SafeWriterError{errors::InsideSource{joined, directory.canonical, 0}});
    }
  }
  if (child.st_dev != parent.st_dev) {
    if (auto disk = check_device(here.source_path, child.st_dev, joined); !disk) return std::unexpected(disk.error());
  }
  auto state = std::make_unique<State>();
  state->source = here.source;
  state->source_path = here.source_path;
  state->path = joined;
  state->fd = std::move(fd);
  return OutputDirectory(std::move(state));
}

std::expected<bool, SafeWriterError> OutputDirectory::has_entry(const std::string& name) const {
  const auto exists = entry_exists(state_->fd.get(), name);
  if (!exists) return std::unexpected(SafeWriterError::io(exists.error()));
  return *exists;
}

std::expected<int, SafeWriterError> OutputDirectory::create_file(const std::string& name) const {
  const State& here = *state_;
  if (auto ok = check_component(here.source_path, here.path / name, name); !ok) return std::unexpected(ok.error());
  const int fd = ::openat(here.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(SafeWriterError::io(errno));
  return fd;
}

std::expected<void, SafeWriterError> check_replaced_output(const fs::path& source, const fs::path& output) {
  const fs::path directory = output.has_parent_path() ? output.parent_path() : fs::path(".");
  auto opened = OutputDirectory::open(source, directory);
  if (opened) return {};
  const auto& kind = opened.error().kind;
  if (std::holds_alternative<errors::InsideSource>(kind) || std::holds_alternative<errors::OnSourceDisk>(kind)) {
    return std::unexpected(opened.error());
  }
  return {};
}

// ---------------------------------------------------------------- one output

struct SafeOutput::State {
  fs::path source;
  fs::path output;
  std::string name;
  Fd own_dir;    // the directory, when this output opened it itself
  int dir = -1;  // own_dir, or the descriptor of an OutputDirectory
  PendingFile data;
  std::uint64_t written = 0;
  std::optional<SafeWriterError> failed;
  bool committed = false;
  bool unnamed_files = true;
  bool manifest = true;
  bool no_copy_range = false;  // copy_file_range refused this pair of files: sendfile copies
};

SafeOutput::SafeOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}
SafeOutput::SafeOutput(SafeOutput&&) noexcept = default;
SafeOutput& SafeOutput::operator=(SafeOutput&&) noexcept = default;
SafeOutput::~SafeOutput() = default;

std::expected<void, SafeWriterError> check_not_on_source_disk(const fs::path& source, const fs::path& output) {
  // The output or, for a path still to be created, its nearest existing ancestor.
  fs::path existing = output.empty() ? fs::path(".") : output;
  struct stat st {};
  while (::stat(existing.c_str(), &st) != 0) {
    const auto parent = core::path_parent(existing);
    // Nothing left to ask: the output's device cannot be told.
    if (!parent || existing == ".") return {};
    existing = parent->empty() ? fs::path(".") : *parent;
  }
  return check_device(source, st.st_dev, output);
}

namespace {

// Everything validate_output_path checks, leaving the output's directory open.
struct Checked {
  SourceInfo source;
  OutputParts parts;
  Fd dir;
};

[[nodiscard]] std::expected<Checked, SafeWriterError> check_output(const fs::path& source, const fs::path& output) {
  if (auto text = check_text(source, output); !text) return std::unexpected(text.error());
  if (core::same_components(source, output)) return std::unexpected(SafeWriterError{errors::SameAsSource{}});
  // A link to the source, or a spelling with "..": equal once both are resolved.
  const auto source_resolved = resolve(source);
  const auto output_resolved = resolve(output);
  if (source_resolved && output_resolved && core::same_components(*source_resolved, *output_resolved)) {
    return std::unexpected(SafeWriterError{errors::SameAsSource{}});
  }
  auto parts = split_output(output);
  if (!parts) return std::unexpected(SafeWriterError{errors::OutputIsDirectory{output}});

  auto info = source_info(source);
  if (!info) return std::unexpected(info.error());
  auto dir = open_directory(parts->directory, parts->directory);
  if (!dir) return std::unexpected(dir.error());
  if (auto names = check_names(*info, dir->get(), parts->name, output, manifest_path_for(output), true); !names) {
    return std::unexpected(names.error());
  }
  struct stat dir_stat {};
  if (::fstat(dir->get(), &dir_stat) == 0) {
    if (auto disk = check_device(source, dir_stat.st_dev, output); !disk) return std::unexpected(disk.error());
  }
  return Checked{std::move(*info), std::move(*parts), std::move(*dir)};
}

}  // namespace

std::expected<void, SafeWriterError> validate_output_path(const fs::path& source, const fs::path& output) {
  auto checked = check_output(source, output);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::expected<SafeOutput, SafeWriterError> SafeOutput::open(const fs::path& source, const fs::path& output) {
  return open(source, output, Options{});
}

std::expected<SafeOutput, SafeWriterError> SafeOutput::open(const fs::path& source, const fs::path& output,
                                                            Options options) {
  auto checked = check_output(source, output);
  if (!checked) return std::unexpected(checked.error());
  auto state = std::make_unique<State>();
  state->source = source;
  state->output = output;
  state->name = std::move(checked->parts.name);
  state->own_dir = std::move(checked->dir);
  state->dir = state->own_dir.get();
  state->unnamed_files = options.unnamed_files;
  state->manifest = options.manifest;
  auto data = PendingFile::create(state->dir, options.unnamed_files);
  if (!data) return std::unexpected(data.error());
  state->data = std::move(*data);
  return SafeOutput(std::move(state));
}

std::expected<SafeOutput, SafeWriterError> SafeOutput::open(const OutputDirectory& directory, const std::string& name) {
  return open(directory, name, Options{});
}

std::expected<SafeOutput, SafeWriterError> SafeOutput::open(const OutputDirectory& directory, const std::string& name,
                                                            Options options) {
  const OutputDirectory::State& where = *directory.state_;
  const fs::path output = where.path / name;
  if (auto text = check_text(where.source_path, output); !text) return std::unexpected(text.error());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return std::unexpected(SafeWriterError{errors::OutputIsDirectory{output}});
  }
  const auto manifest = options.manifest ? std::optional<fs::path>(manifest_path_for(output)) : std::nullopt;
  if (auto names = check_names(where.source, where.fd.get(), name, output, manifest, false); !names) {
    return std::unexpected(names.error());
  }
  auto state = std::make_unique<State>();
  state->source = where.source_path;
  state->output = output;
  state->name = name;
  state->dir = where.fd.get();
  state->unnamed_files = options.unnamed_files;
  state->manifest = options.manifest;
  auto data = PendingFile::create(state->dir, options.unnamed_files);
  if (!data) return std::unexpected(data.error());
  state->data = std::move(*data);
  return SafeOutput(std::move(state));
}

std::expected<void, SafeWriterError> SafeOutput::write(std::span<const std::uint8_t> bytes) {
  if (const auto& failed = state_->failed) return std::unexpected(*failed);
  if (state_->committed) return std::unexpected(SafeWriterError::io(EBADF));
  if (auto wrote = write_all(state_->data.fd(), bytes); !wrote) {
    state_->failed = wrote.error();
    return wrote;
  }
  state_->written += bytes.size();
  return {};
}

std::uint64_t SafeOutput::bytes_written() const { return state_->written; }

std::expected<std::uint64_t, SafeWriterError> SafeOutput::append_copy(int fd, std::uint64_t offset,
                                                                      std::uint64_t length) {
  State& s = *state_;
  if (const auto& failed = s.failed) return std::unexpected(*failed);
  if (s.committed) return std::unexpected(SafeWriterError::io(EBADF));
  const int out = s.data.fd();
  std::uint64_t copied = 0;
  while (copied < length) {
    if (offset + copied > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
    auto from = static_cast<off_t>(offset + copied);
    // At most 1 GiB a call: the kernel caps one call near 2 GiB anyway.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - copied, std::uint64_t{1} << 30));
    ssize_t n = -1;
    if (!s.no_copy_range) {
      n = ::copy_file_range(fd, &from, out, nullptr, want, 0);
      // Another file system, or one that cannot: sendfile copies across any two.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
        s.no_copy_range = true;
        continue;
      }
    } else {
      n = ::sendfile(out, fd, &from, want);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read of `fd`, or nothing more to copy: the caller writes the rest
    copied += static_cast<std::uint64_t>(n);
    s.written += static_cast<std::uint64_t>(n);
  }
  if (copied < length) {
    // Whatever a failed call left past the bytes counted is cut off, so that
    // write() goes on exactly after them.
    if (::ftruncate(out, static_cast<off_t>(s.written)) != 0 ||
        ::lseek(out, static_cast<off_t>(s.written), SEEK_SET) < 0) {
      s.failed = SafeWriterError::io(errno);
      return std::unexpected(*s.failed);
    }
  }
  return copied;
}

std::expected<void, SafeWriterError> SafeOutput::visit_written(
    std::uint64_t offset, std::uint64_t length, const std::function<void(std::span<const std::uint8_t>)>& visit) const {
  // Only the descriptor is touched: another thread may be appending meanwhile.
  const int fd = state_->data.fd();
  if (length == 0) return {};
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - length) {
    return std::unexpected(SafeWriterError::io(EOVERFLOW));
  }
  static const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t span_length = offset + length - start;
  if (span_length <= SIZE_MAX) {
    // The file is this process's own and never shortened below what was
    // written, so the mapping's pages are all backed.
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(span_length), PROT_READ, MAP_SHARED | MAP_POPULATE, fd,
                          static_cast<off_t>(start));
    if (mapped != MAP_FAILED) {
      visit(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(mapped) + (offset - start),
                                          static_cast<std::size_t>(length)));
      ::munmap(mapped, static_cast<std::size_t>(span_length));
      return {};
    }
  }
  std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
  while (length != 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SafeWriterError::io(errno));
    if (n == 0) return std::unexpected(SafeWriterError::io(EIO));
    visit(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<void, SafeWriterError> SafeOutput::set_modified_time(const timespec& when) {
  if (const auto& failed = state_->failed) return std::unexpected(*failed);
  if (state_->committed) return std::unexpected(SafeWriterError::io(EBADF));
  const std::array<timespec, 2> times{when, when};
  if (::futimens(state_->data.fd(), times.data()) != 0) return std::unexpected(SafeWriterError::io(errno));
  return {};
}

std::expected<RecoveryManifest, SafeWriterError> SafeOutput::commit(std::string sha256,
                                                                    std::optional<std::uint64_t> source_record,
                                                                    std::vector<MissingRange> missing) {
  State& s = *state_;
  if (s.failed) return std::unexpected(*s.failed);
  if (s.committed) return std::unexpected(SafeWriterError::io(EBADF));
  // Whatever happens below, this output is finished: a failure leaves it failed.
  const auto fail = [&](SafeWriterError error) -> std::expected<RecoveryManifest, SafeWriterError> {
    s.failed = error;
    return std::unexpected(std::move(error));
  };

  RecoveryManifest manifest{s.source,  s.output,      manifest_path_for(s.output), std::move(sha256),
                            s.written, source_record, std::move(missing)};
  if (!s.manifest) {
    if (auto named = s.data.publish(s.name); !named) return fail(named.error());
    if (auto closed = s.data.close(); !closed) {
      s.data.unpublish();
      return fail(closed.error());
    }
    s.data.keep();
    s.committed = true;
    manifest.manifest_path.clear();
    return manifest;
  }
  const std::string manifest_name = s.name + ".manifest.txt";

  // The manifest in full under no name, then the data named, then the
  // manifest: a failure at any step takes back what was named before it.
  auto pending_manifest = PendingFile::create(s.dir, s.unnamed_files);
  if (!pending_manifest) return fail(pending_manifest.error());
  const std::string text = manifest_text(manifest);
  if (auto wrote = write_all(pending_manifest->fd(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !wrote) {
    return fail(wrote.error());
  }
  if (auto named = s.data.publish(s.name); !named) return fail(named.error());
  if (auto named = pending_manifest->publish(manifest_name); !named) {
    s.data.unpublish();
    return fail(named.error());
  }
  // A close that fails may mean lost bytes: both names go again.
  auto data_closed = s.data.close();
  auto manifest_closed = pending_manifest->close();
  if (!data_closed || !manifest_closed) {
    pending_manifest->unpublish();
    s.data.unpublish();
    return fail(!data_closed ? data_closed.error() : manifest_closed.error());
  }
  s.data.keep();
  pending_manifest->keep();
  s.committed = true;
  return manifest;
}

// ---------------------------------------------------------------- whole files

std::expected<void, SafeWriterError> write_manifest(const RecoveryManifest& manifest) {
  return write_manifest(manifest, {});
}

std::expected<void, SafeWriterError> write_manifest(const RecoveryManifest& manifest, std::string_view extra_lines) {
  const auto parts = split_output(manifest.manifest_path);
  if (!parts) return std::unexpected(SafeWriterError::io(EISDIR));
  Fd dir(::open(parts->directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(SafeWriterError::io(errno));
  auto pending = PendingFile::create(dir.get(), true);
  if (!pending) return std::unexpected(pending.error());
  const std::string text = manifest_text(manifest) + std::string(extra_lines);
  if (auto wrote = write_all(pending->fd(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      !wrote) {
    return wrote;
  }
  if (auto named = pending->publish(parts->name); !named) return named;
  if (auto closed = pending->close(); !closed) {
    pending->unpublish();
    return closed;
  }
  pending->keep();
  return {};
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
  auto out = SafeOutput::open(source, output);
  if (!out) return std::unexpected(out.error());
  std::string digest;
  if (!digest_of) digest = core::sha256_hex(data);
  if (auto wrote = out->write(data); !wrote) return std::unexpected(wrote.error());
  if (digest_of) digest = digest_of(data);
  return out->commit(std::move(digest), source_record, std::move(missing));
}

}  // namespace data_recovery::safe_writer
