#include "data_recovery/core/block_source.hpp"

#include "data_recovery/core/path_parts.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>
#elif defined(__APPLE__)
#include <sys/disk.h>
#endif

#include <cerrno>
#include <cstring>
#include <optional>

namespace data_recovery::core {

std::expected<void, ReadError> check_read_range(std::uint64_t offset, std::size_t length, std::uint64_t size) {
  if (length == 0) return std::unexpected(ReadError{read_errors::EmptyBuffer{}});
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, static_cast<std::uint64_t>(length), &end)) {
    return std::unexpected(ReadError{read_errors::Overflow{offset, length}});
  }
  if (end > size) return std::unexpected(ReadError{read_errors::OutOfRange{offset, length, size}});
  return {};
}

FileBlockSource::Handle::~Handle() {
  if (fd >= 0) ::close(fd);
}

FileBlockSource::~FileBlockSource() = default;

namespace {

// The kind of node that no reader can take, or nothing for a regular file or a
// block device (and, on macOS, a raw disk's character device, which answers
// the disk's size requests as its block device does). `fd` is -1 before the
// path is opened: a character device is then let through on macOS, where only
// the opened handle tells a raw disk from anything else.
std::optional<read_errors::SourceNodeKind> refused_kind(const struct stat& info, int fd) {
  using read_errors::SourceNodeKind;
  if (S_ISREG(info.st_mode) || S_ISBLK(info.st_mode)) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return SourceNodeKind::Directory;
  if (S_ISFIFO(info.st_mode)) return SourceNodeKind::Fifo;
  if (S_ISSOCK(info.st_mode)) return SourceNodeKind::Socket;
  if (S_ISCHR(info.st_mode)) {
#if defined(__APPLE__)
    if (fd < 0) return std::nullopt;
    std::uint64_t blocks = 0;
    if (::ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks) == 0) return std::nullopt;
#else
    (void)fd;
#endif
    return SourceNodeKind::CharacterDevice;
  }
  return SourceNodeKind::Unknown;
}

struct DeviceGeometry {
  std::uint64_t size = 0;
  std::uint32_t logical = 512;
  std::uint32_t physical = 512;
};

// Asks the device itself for its size and sector sizes.
std::expected<DeviceGeometry, int> query_device(int fd) {
  DeviceGeometry geometry;
#if defined(__linux__)
  std::uint64_t bytes = 0;
  if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return std::unexpected(errno);
  geometry.size = bytes;
  int logical = 0;
  if (::ioctl(fd, BLKSSZGET, &logical) == 0 && logical > 0) geometry.logical = static_cast<std::uint32_t>(logical);
  unsigned int physical = 0;
  geometry.physical = (::ioctl(fd, BLKPBSZGET, &physical) == 0 && physical > 0) ? physical : geometry.logical;
#elif defined(__APPLE__)
  std::uint32_t block_size = 0;
  std::uint64_t blocks = 0;
  if (::ioctl(fd, DKIOCGETBLOCKSIZE, &block_size) != 0) return std::unexpected(errno);
  if (::ioctl(fd, DKIOCGETBLOCKCOUNT, &blocks) != 0) return std::unexpected(errno);
  if (block_size == 0 || __builtin_mul_overflow(blocks, std::uint64_t{block_size}, &geometry.size)) {
    return std::unexpected(EOVERFLOW);
  }
  geometry.logical = block_size;
  std::uint32_t physical = 0;
  geometry.physical = (::ioctl(fd, DKIOCGETPHYSICALBLOCKSIZE, &physical) == 0 && physical > 0) ? physical : block_size;
#else
  (void)fd;
  return std::unexpected(ENOTSUP);
#endif
  return geometry;
}

// `fd` is the opened handle whose metadata `info` is.
bool is_disk_device(const struct stat& info, int fd) {
  return S_ISBLK(info.st_mode) || (S_ISCHR(info.st_mode) && !refused_kind(info, fd));
}

}  // namespace

std::expected<FileBlockSource, ReadError> FileBlockSource::adopt(std::filesystem::path path,
                                                                 std::unique_ptr<Handle> handle) {
  FileBlockSource source;
  source.path_ = std::move(path);
  struct stat info {};
  if (::fstat(handle->fd, &info) != 0) return std::unexpected(ReadError::io(errno));  // handle closes
  if (is_disk_device(info, handle->fd)) {
    // A device's metadata reports a length of 0; its size is the device's own.
    const auto geometry = query_device(handle->fd);
    if (!geometry) return std::unexpected(ReadError::io(geometry.error()));
    source.size_ = geometry->size;
    source.geometry_ = {geometry->logical, geometry->physical};
    source.block_device_ = true;
  } else {
    source.size_ = static_cast<std::uint64_t>(info.st_size);
  }

  const auto name = path_file_name(source.path_);
  source.label_ = (name && is_valid_utf8(*name)) ? *name : std::string("file-backed-source");
  source.display_path_ = core::display_path(source.path_);
  source.source_id_ = "file:" + source.display_path_;
  source.handle_ = std::move(handle);
  return source;
}

std::expected<SourceIdentity, ReadError> FileBlockSource::identity() const {
  struct stat info {};
  if (::fstat(handle_->fd, &info) != 0) return std::unexpected(ReadError::io(errno));
  SourceIdentity id;
  id.device = block_device_ ? static_cast<std::uint64_t>(info.st_rdev) : static_cast<std::uint64_t>(info.st_dev);
  id.inode = static_cast<std::uint64_t>(info.st_ino);
  id.size = size_;
#if defined(__APPLE__)
  const struct timespec& modified = info.st_mtimespec;
  const struct timespec& changed = info.st_ctimespec;
#else
  const struct timespec& modified = info.st_mtim;
  const struct timespec& changed = info.st_ctim;
#endif
  id.modified_ns = static_cast<std::int64_t>(modified.tv_sec) * 1'000'000'000 + modified.tv_nsec;
  id.changed_ns = static_cast<std::int64_t>(changed.tv_sec) * 1'000'000'000 + changed.tv_nsec;
  id.block_device = block_device_;
  if (!block_device_) id.size = static_cast<std::uint64_t>(info.st_size);
  return id;
}

std::expected<FileBlockSource, ReadError> FileBlockSource::open(std::filesystem::path path) {
  auto handle = std::make_unique<Handle>();
  // Read-only, nothing else: no creation, no truncation, no append.
  handle->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle->fd < 0) return std::unexpected(ReadError::io(errno));
  return adopt(std::move(path), std::move(handle));
}

std::expected<FileBlockSource, ReadError> FileBlockSource::open_disk(std::filesystem::path path) {
  // The system's file interface ends a path at its first NUL byte, which would
  // open some other file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(ReadError::io(EINVAL));
  const auto refuse = [&](read_errors::SourceNodeKind kind) {
    return std::unexpected(ReadError{read_errors::UnsupportedSource{core::display_path(path), kind}});
  };
  // Refused on the path's metadata first: opening a FIFO would wait for a
  // writer, a socket does not open at all, and a character device may act on
  // being opened (a tape rewinds).
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0) {
    if (const auto kind = refused_kind(before, -1)) return refuse(*kind);
  }
  auto handle = std::make_unique<Handle>();
  // Read-only as in open. Non-blocking and without taking a terminal, in case
  // the path was replaced by another kind of node since the check above; the
  // handle's own metadata decides.
  handle->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (handle->fd < 0) return std::unexpected(ReadError::io(errno));
  struct stat info {};
  if (::fstat(handle->fd, &info) != 0) return std::unexpected(ReadError::io(errno));
  if (const auto kind = refused_kind(info, handle->fd)) return refuse(*kind);
  const int flags = ::fcntl(handle->fd, F_GETFL);
  if (flags < 0 || ::fcntl(handle->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(ReadError::io(errno));
  return adopt(std::move(path), std::move(handle));
}

std::expected<ReadOutcome, ReadError> FileBlockSource::read_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), size_); !range) return std::unexpected(range.error());
  std::lock_guard guard(handle_->lock);
  if (handle_->poisoned) return std::unexpected(ReadError{read_errors::LockPoisoned{}});
  // pread positions and reads in one call, so no shared file position moves.
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::unexpected(ReadError::io(EINVAL));
  }
  const ssize_t got = ::pread(handle_->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (got < 0) return std::unexpected(ReadError::io(errno));
  return ReadOutcome{offset, static_cast<std::size_t>(got)};
}

std::expected<ReadOutcome, ReadError> MemoryBlockSource::read_at(std::uint64_t offset,
                                                                 std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), bytes_.size()); !range) {
    return std::unexpected(range.error());
  }
  std::memcpy(buffer.data(), bytes_.data() + offset, buffer.size());
  return ReadOutcome{offset, buffer.size()};
}

bool is_valid_utf8(std::string_view bytes) { return lossy_utf8(bytes) == bytes; }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  constexpr std::string_view replacement = "\xEF\xBF\xBD";
  while (i < n) {
    const unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += replacement;
      ++i;
      continue;
    }
    // Maximal subpart rule: replace the longest valid prefix of a broken sequence once.
    std::size_t j = 1;
    bool ok = true;
    for (; j < len; ++j) {
      if (i + j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = p[i + j];
      const unsigned char low = (j == 1) ? lo : 0x80;
      const unsigned char high = (j == 1) ? hi : 0xBF;
      if (b < low || b > high) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += replacement;
      i += j;
    }
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::optional<FileRange> FileBlockSource::plain_file_range(ByteInterval range) const {
  if (block_device_ || !handle_ || handle_->fd < 0) return std::nullopt;
  if (range.begin >= range.end || range.end > size_) return std::nullopt;
  return FileRange{handle_->fd, range.begin};
}

}  // namespace data_recovery::core
