#include "data_recovery/core/block_source.hpp"

#include "data_recovery/core/path_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

std::expected<FileBlockSource, ReadError> FileBlockSource::open(std::filesystem::path path) {
  FileBlockSource source;
  source.path_ = std::move(path);
  auto handle = std::make_unique<Handle>();
  // Read-only, nothing else: no creation, no truncation, no append.
  handle->fd = ::open(source.path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle->fd < 0) return std::unexpected(ReadError::io(errno));
  struct stat info {};
  if (::fstat(handle->fd, &info) != 0) return std::unexpected(ReadError::io(errno));  // handle closes
  source.size_ = static_cast<std::uint64_t>(info.st_size);

  const auto name = path_file_name(source.path_);
  source.label_ = (name && is_valid_utf8(*name)) ? *name : std::string("file-backed-source");
  source.display_path_ = core::display_path(source.path_);
  source.source_id_ = "file:" + source.display_path_;
  source.handle_ = std::move(handle);
  return source;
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
      if (i + j >= n) { ok = false; break; }
      const unsigned char b = p[i + j];
      const unsigned char low = (j == 1) ? lo : 0x80;
      const unsigned char high = (j == 1) ? hi : 0xBF;
      if (b < low || b > high) { ok = false; break; }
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

}  // namespace data_recovery::core
