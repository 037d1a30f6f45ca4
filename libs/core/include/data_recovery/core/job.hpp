#pragma once
// The context every long operation runs with: it carries the progress of the
// work to whoever watches it, a request to stop, and the list of places that
// could not be read or parsed.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"

namespace data_recovery::core {

// How far a job has come: `done` of `total` units (bytes, or items where the
// phase counts items), in the named phase.
struct JobProgress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string_view phase;
};

// A place in the source that could not be read or parsed, and why.
struct DamageEntry {
  std::uint64_t position = 0;  // absolute byte position in the source
  std::string what;            // e.g. "MFT record 42", "directory cluster 9"
  std::string error;           // the error's display text
  friend bool operator==(const DamageEntry&, const DamageEntry&) = default;
};

class JobContext {
 public:
  using Observer = std::function<void(const JobProgress&)>;

  JobContext() = default;
  explicit JobContext(Observer observer) : observer_(std::move(observer)) {}
  JobContext(const JobContext&) = delete;
  JobContext& operator=(const JobContext&) = delete;

  // Tells the observer, if any, how far the work has come. Called from the
  // thread doing the work; the observer decides how often to show it.
  void progress(std::uint64_t done, std::uint64_t total, std::string_view phase = {}) const {
    if (observer_) observer_(JobProgress{done, total, phase});
  }

  // Asks the work to stop; safe from any thread. The work notices at its next
  // read of the source (see CancellableSource) or its next check.
  void request_stop() { stop_.store(true, std::memory_order_relaxed); }
  [[nodiscard]] bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

  // Records a damaged place; safe from any thread.
  void add_damage(DamageEntry entry) const;
  // The damaged places recorded so far, in the order they were recorded.
  [[nodiscard]] std::vector<DamageEntry> damage() const;

  // The map of unreadable ranges of the source this job reads, when the
  // source beneath it is a ResilientSource; readers that deliver files ask it
  // which of the bytes they read were zeros standing for unreadable sectors.
  // Not owned; it must outlive its use by the job. Set by whoever builds the
  // job's source stack (which may hold the job only as const) and cleared
  // when that stack goes.
  void set_bad_sectors(const BadSectorMap* map) const { bad_sectors_.store(map, std::memory_order_release); }
  [[nodiscard]] const BadSectorMap* bad_sectors() const { return bad_sectors_.load(std::memory_order_acquire); }

 private:
  Observer observer_;
  mutable std::atomic<const BadSectorMap*> bad_sectors_{nullptr};
  std::atomic<bool> stop_{false};
  mutable std::mutex damage_lock_;
  mutable std::vector<DamageEntry> damage_;
};

// A source that reads through to `inner` until the job is asked to stop, and
// from then on fails every read with ECANCELED, so that any reader unwinds at
// its next read without knowing about jobs. Neither reference is owned.
class CancellableSource final : public BlockSource {
 public:
  CancellableSource(const BlockSource& inner, const JobContext& job) : inner_(inner), job_(job) {}

  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_fast(std::uint64_t offset,
                                                                std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  // The medium's sector size and the ranges it knows to be unreadable are the
  // inner source's: the readers above still align to the device's sectors.
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return inner_.logical_sector_size(); }
  [[nodiscard]] std::vector<ByteInterval> unreadable_in(ByteInterval range) const override {
    return inner_.unreadable_in(range);
  }
  // The source beneath's file while no stop is requested.
  [[nodiscard]] std::optional<FileRange> plain_file_range(ByteInterval range) const override {
    if (job_.stop_requested()) return std::nullopt;
    return inner_.plain_file_range(range);
  }
  void note_plain_read(ByteInterval range) const override { inner_.note_plain_read(range); }

 private:
  const BlockSource& inner_;
  const JobContext& job_;
};

}  // namespace data_recovery::core
