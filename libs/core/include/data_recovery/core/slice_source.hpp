#pragma once
// A window over another source, itself a source: a volume that starts 1 MiB
// into a disk is read as a source of its own starting at 0.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {

class SliceSource final : public BlockSource {
 public:
  // A window of `length` bytes at `offset` in `base`, which must outlive it.
  // Fails with Overflow when the window's end passes 2^64 - 1 and with
  // OutOfRange when it passes the end of `base`.
  [[nodiscard]] static std::expected<SliceSource, ReadError> over(const BlockSource& base, std::uint64_t offset,
                                                                  std::uint64_t length);
  // The same over a source the window then owns, so that a stack of sources
  // is held by its top.
  [[nodiscard]] static std::expected<SliceSource, ReadError> owning(std::unique_ptr<BlockSource> base,
                                                                    std::uint64_t offset, std::uint64_t length);

  // Reads at `offset` within the window under the rules of every source,
  // measured against the window's length: a read past its end fails with
  // OutOfRange just as at the end of a file, never reaching the bytes after it.
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_fast(std::uint64_t offset,
                                                                std::span<std::uint8_t> buffer) const override;
  // The base's unreadable ranges inside the window, in the window's positions.
  [[nodiscard]] std::vector<ByteInterval> unreadable_in(ByteInterval range) const override;
  [[nodiscard]] std::optional<FileRange> plain_file_range(ByteInterval range) const override;
  void note_plain_read(ByteInterval range) const override;
  [[nodiscard]] std::uint64_t size() const override { return length_; }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return base_->logical_sector_size(); }

  // Where the window starts in the source below it.
  [[nodiscard]] std::uint64_t offset() const { return offset_; }
  [[nodiscard]] const BlockSource& base() const { return *base_; }

 private:
  SliceSource(const BlockSource* base, std::unique_ptr<BlockSource> owned, std::uint64_t offset, std::uint64_t length)
      : owned_(std::move(owned)), base_(base), offset_(offset), length_(length) {}

  std::unique_ptr<BlockSource> owned_;  // empty when the window borrows its base
  const BlockSource* base_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

}  // namespace data_recovery::core
