/*
 * Gathers damage entries from a job's workers under one lock, and puts a stop check in front of a
 * source's reads, so a stop request takes effect at the next read and not in the middle of one.
 */
#include "data_recovery/core/job.hpp"

#include <cerrno>

namespace data_recovery::core {

void JobContext::add_damage(DamageEntry entry) const {
  std::lock_guard guard(damage_lock_);
  damage_.push_back(std::move(entry));
}

std::vector<DamageEntry> JobContext::damage() const {
  std::lock_guard guard(damage_lock_);
  // The copy is made while the guard is held, so the caller gets a snapshot that later entries
  // cannot change.
  return damage_;
}

std::expected<ReadOutcome, ReadError> CancellableSource::read_at(std::uint64_t offset,
                                                                 std::span<std::uint8_t> buffer) const {
  // ECANCELED sets a stop apart from a media failure: is_unreadable_error excludes it.
  if (job_.stop_requested()) return std::unexpected(ReadError::io(ECANCELED));
  return inner_.read_at(offset, buffer);
}

std::expected<ReadOutcome, ReadError> CancellableSource::read_fast(std::uint64_t offset,
                                                                   std::span<std::uint8_t> buffer) const {
  if (job_.stop_requested()) return std::unexpected(ReadError::io(ECANCELED));
  return inner_.read_fast(offset, buffer);
}

}  // namespace data_recovery::core
