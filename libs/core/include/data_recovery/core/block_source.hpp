#pragma once
// The read-only random-access source every reader reads through, and its one
// file-backed implementation. Nothing here ever writes to the source.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {

// A half-open range of byte positions [begin, end).
struct ByteInterval {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  [[nodiscard]] std::uint64_t length() const { return end - begin; }
  friend bool operator==(const ByteInterval&, const ByteInterval&) = default;
};

// Where a source's bytes lie in a plain open file.
struct FileRange {
  int fd = -1;               // open read-only, owned by the source
  std::uint64_t offset = 0;  // the first byte's position in that file
};

struct ReadOutcome {
  std::uint64_t offset = 0;    // the offset that was asked for
  std::size_t bytes_read = 0;  // bytes placed at the start of the buffer; may be short
};

class BlockSource {
 public:
  virtual ~BlockSource() = default;

  // Reads at most buffer.size() bytes at `offset`; fails with EmptyBuffer,
  // Overflow, OutOfRange, LockPoisoned or Io, checked in that order. A short
  // count is a success; bytes past it keep their previous contents.
  [[nodiscard]] virtual std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                                      std::span<std::uint8_t> buffer) const = 0;
  // The size in bytes, fixed when the source was opened.
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // The smallest unit the medium reads: the device's logical sector size for
  // a block device, 512 for an image file. A reader that aligns its reads or
  // checks a volume's sector size against the medium asks here.
  [[nodiscard]] virtual std::uint32_t logical_sector_size() const { return 512; }

  // Reads like read_at, but gives up on an unreadable area at once instead of
  // retrying it sector by sector: sequential work that skips ahead past bad
  // areas and comes back for them later reads this way. A source without
  // retries reads as read_at.
  [[nodiscard]] virtual std::expected<ReadOutcome, ReadError> read_fast(std::uint64_t offset,
                                                                        std::span<std::uint8_t> buffer) const {
    return read_at(offset, buffer);
  }
  // The parts of `range` that reads so far found unreadable and delivered as
  // zeros, in this source's positions, in order. Empty for a source that
  // never zero-fills.
  [[nodiscard]] virtual std::vector<ByteInterval> unreadable_in(ByteInterval range) const {
    (void)range;
    return {};
  }
  // Where `range` lies in a regular file that this source reads plainly (no
  // decoding, zero-filling or retries between), so that the kernel can copy
  // the bytes from there: the file's read-only descriptor and position. The
  // copy must still treat a failed read as a failure and go through read_at
  // for those bytes. Nothing (the default) when the bytes can only be read
  // through read_at, and for a range that is empty, outside the source, or
  // holds bytes already known to be unreadable.
  [[nodiscard]] virtual std::optional<FileRange> plain_file_range(ByteInterval range) const {
    (void)range;
    return std::nullopt;
  }
  // The bytes of `range` were read whole from the file that plain_file_range
  // gave for it, outside read_at: a source that keeps track of what was read
  // records them as a whole read of them would. Nothing by default.
  virtual void note_plain_read(ByteInterval range) const { (void)range; }
};

// What the opened file or device is, and its state when asked: two handles
// with equal identities read the same node, and for a regular file the same
// contents unless something wrote to it while keeping its size and both times.
// A device's times do not follow writes to it, so a device's contents can
// change under an equal identity.
struct SourceIdentity {
  std::uint64_t device = 0;  // the node's file system, or for a device the device itself
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool block_device = false;
  friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// Checks the range rules shared by every source: the buffer is not empty, the
// end does not overflow 64 bits and does not pass `size`.
[[nodiscard]] std::expected<void, ReadError> check_read_range(std::uint64_t offset, std::size_t length,
                                                              std::uint64_t size);

class FileBlockSource final : public BlockSource {
 public:
  // Opens `path` read-only (no creation, truncation or append) and takes its size
  // from the handle's metadata, or from the device for a block device (whose
  // metadata reports 0); fails with Io and leaves nothing open. Any openable
  // path is taken; see open_disk for the check of what the path names.
  [[nodiscard]] static std::expected<FileBlockSource, ReadError> open(std::filesystem::path path);

  // As open, but only for a regular file or a block device: a directory, FIFO,
  // socket or character device fails with UnsupportedSource. Such a node is
  // refused before it is opened where the path's metadata already shows it,
  // and a FIFO swapped in meanwhile cannot block the open.
  [[nodiscard]] static std::expected<FileBlockSource, ReadError> open_disk(std::filesystem::path path);

  FileBlockSource(FileBlockSource&&) noexcept = default;
  FileBlockSource& operator=(FileBlockSource&&) noexcept = default;
  FileBlockSource(const FileBlockSource&) = delete;
  FileBlockSource& operator=(const FileBlockSource&) = delete;
  ~FileBlockSource() override;

  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return geometry_[0]; }
  // A regular file's own descriptor; nothing for a device.
  [[nodiscard]] std::optional<FileRange> plain_file_range(ByteInterval range) const override;

  // The identity of the open handle's node, as it stands now; fails with Io.
  [[nodiscard]] std::expected<SourceIdentity, ReadError> identity() const;

  // True when the source is a disk device, sized by the device itself.
  [[nodiscard]] bool is_block_device() const { return block_device_; }
  [[nodiscard]] const std::string& source_id() const { return source_id_; }
  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] const std::string& display_path() const { return display_path_; }
  [[nodiscard]] std::uint32_t logical_block_size() const { return geometry_[0]; }
  [[nodiscard]] std::uint32_t physical_block_size() const { return geometry_[1]; }
  [[nodiscard]] const std::array<std::uint8_t, 4>& descriptor_codes() const { return descriptor_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  // The handle and its lock live on the heap so that the source can move while
  // the lock stays put.
  struct Handle {
    int fd = -1;
    mutable std::mutex lock;
    mutable bool poisoned = false;
    ~Handle();
  };

  FileBlockSource() = default;

  // Completes a source around a handle already open on `path`.
  [[nodiscard]] static std::expected<FileBlockSource, ReadError> adopt(std::filesystem::path path,
                                                                       std::unique_ptr<Handle> handle);

  std::string source_id_;
  std::string label_;
  std::string display_path_;
  std::uint64_t size_ = 0;
  std::array<std::uint32_t, 2> geometry_{512, 512};  // logical and physical sector size
  bool block_device_ = false;
  std::array<std::uint8_t, 4> descriptor_{0, 0, 2, 6};
  std::filesystem::path path_;
  std::unique_ptr<Handle> handle_;
};

// An in-memory source over owned bytes, for tests and fuzz targets. It follows
// the same range rules as the file source and always delivers whole reads.
class MemoryBlockSource final : public BlockSource {
 public:
  explicit MemoryBlockSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Shows a path as text: bytes that are not valid UTF-8 become U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// True when `bytes` is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

}  // namespace data_recovery::core
