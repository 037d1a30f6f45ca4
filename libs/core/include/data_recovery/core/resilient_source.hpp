#pragma once
// A source that keeps going past unreadable sectors. A read that fails with an
// I/O error is read again sector by sector; the sectors that still fail are
// delivered as zeros and recorded in the bad-sector map, and the read says
// which ranges it could not deliver. A sector known to be bad is not read again,
// so no sector is read more than twice while the map lives.
//
// Wrap the whole source (before any SliceSource) so that the map holds
// absolute positions and sectors line up with the medium's. Put a job's
// CancellableSource beneath it: a stop then ends even a long run of sector
// retries at the next sector, and is never taken for an unreadable sector.
//
// Two threads reading the same not-yet-known bad sector at once may each read
// it; the map still records it once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"

namespace data_recovery::core {

struct ResilientRead {
  std::size_t bytes_read = 0;            // as ReadOutcome::bytes_read
  std::vector<ByteInterval> unreadable;  // absolute ranges delivered as zeros, in order
};

class ResilientSource final : public BlockSource {
 public:
  // Neither reference is owned; both must outlive the source.
  ResilientSource(const BlockSource& inner, BadSectorMap& map) : inner_(inner), map_(map) {}

  // Reads like read_at, but unreadable sectors do not fail the read: they are
  // zero-filled and listed. Range errors, cancellation (ECANCELED) and a
  // poisoned lock still fail it.
  [[nodiscard]] std::expected<ResilientRead, ReadError> read_resilient(std::uint64_t offset,
                                                                       std::span<std::uint8_t> buffer) const;

  // Succeeds with zeros where sectors could not be read.
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  // One attempt at the whole range, without sector retries: an unreadable
  // area fails the read and is not yet recorded as bad (the caller comes back
  // for it), and a range holding sectors known to be bad fails without being
  // read. What is read is recorded as read.
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_fast(std::uint64_t offset,
                                                                std::span<std::uint8_t> buffer) const override;
  // The map's bad ranges within `range`, with those the source beneath knows.
  [[nodiscard]] std::vector<ByteInterval> unreadable_in(ByteInterval range) const override;
  // The source beneath's file, for a range holding no sector known to be bad.
  [[nodiscard]] std::optional<FileRange> plain_file_range(ByteInterval range) const override;
  // Recorded as read, here and beneath.
  void note_plain_read(ByteInterval range) const override;
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return inner_.logical_sector_size(); }

  [[nodiscard]] const BadSectorMap& map() const { return map_; }
  // Sectors read one by one after a larger read failed.
  [[nodiscard]] std::uint64_t sector_retries() const { return retries_.load(std::memory_order_relaxed); }

 private:
  // The sector size used for retries: the inner source's, or 512 when it
  // reports none.
  [[nodiscard]] std::uint32_t sector_size() const;
  // Reads [offset, offset + buffer.size()), none of it known bad, into buffer.
  // Returns the bytes delivered (short only at a short inner read) and appends
  // the ranges found unreadable.
  [[nodiscard]] std::expected<std::size_t, ReadError> read_span(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                                                std::vector<ByteInterval>& unreadable) const;
  // As read_span, one sector at a time, after a read of the whole span failed.
  [[nodiscard]] std::expected<std::size_t, ReadError> read_sectors(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                                                   std::vector<ByteInterval>& unreadable) const;

  const BlockSource& inner_;
  BadSectorMap& map_;
  mutable std::atomic<std::uint64_t> retries_{0};
};

// True for an error that means the medium could not deliver the bytes, as
// opposed to a request out of range, a cancelled job or a broken lock.
[[nodiscard]] bool is_unreadable_error(const ReadError& error);

// The display text of a place that overlaps unreadable ranges:
// "unreadable sectors at bytes B-E, B-E" (absolute, end exclusive).
[[nodiscard]] std::string unreadable_text(const std::vector<ByteInterval>& ranges);

}  // namespace data_recovery::core
