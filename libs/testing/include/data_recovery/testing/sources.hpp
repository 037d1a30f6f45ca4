#pragma once
// Block sources for tests: one over owned bytes whose reads can be cut short,
// failed or recorded, and one that is large but holds only a few placed pieces.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::testing {

using Bytes = std::vector<std::uint8_t>;

// A half-open range of absolute byte positions [begin, end).
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

// One read asked of a source.
struct ReadCall {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  bool operator==(const ReadCall&) const = default;
};

// Every read asked of a source, in order, including those that failed.
// One lock for the bookkeeping of every test source: sources stay copyable,
// and tests are not slowed by it.
inline std::mutex& bookkeeping_lock() {
  static std::mutex lock;
  return lock;
}

struct ReadLog {
  std::vector<ReadCall> calls;

  void note(std::uint64_t offset, std::size_t length) { calls.push_back({offset, length}); }
  [[nodiscard]] std::vector<std::size_t> lengths() const {
    std::vector<std::size_t> out;
    for (const auto& c : calls) out.push_back(c.length);
    return out;
  }
  [[nodiscard]] std::size_t largest() const {
    std::size_t most = 0;
    for (const auto& c : calls) most = std::max(most, c.length);
    return most;
  }
  // How many reads started at each offset.
  [[nodiscard]] std::map<std::uint64_t, std::size_t> per_offset() const {
    std::map<std::uint64_t, std::size_t> out;
    for (const auto& c : calls) ++out[c.offset];
    return out;
  }
};

// A source over owned bytes. By default it behaves like MemoryBlockSource;
// the public members make it deliver less, fail, or count:
//   cap          at most this many bytes per read (the rest of the buffer untouched)
//   cap_at       bytes delivered by a read starting at that offset
//   deliver      bytes delivered for a read of (offset, length), when it names a count
//   fail_at      reads starting at these offsets fail with EIO
//   fail_ranges  reads touching any byte of these ranges fail with EIO, as a disk
//                with unreadable sectors does
//   unreadable   reads starting inside these ranges fail with EIO, and reads running
//                into one stop short at its start, as pread does on a failing disk
//   unreadable_delivers_nothing  reads starting inside `unreadable` deliver 0 bytes
//                instead of failing
//   sector_size  what logical_sector_size() answers
// `reads` counts every call, `bytes_requested` the lengths asked for, and `log`
// holds each call.
class ScriptedSource final : public core::BlockSource {
 public:
  explicit ScriptedSource(Bytes data) : data_(std::move(data)) {}

  std::size_t cap = SIZE_MAX;
  std::map<std::uint64_t, std::size_t> cap_at;
  std::function<std::optional<std::size_t>(std::uint64_t, std::size_t)> deliver;
  std::set<std::uint64_t> fail_at;
  std::vector<ByteRange> fail_ranges;
  std::vector<ByteRange> unreadable;
  bool unreadable_delivers_nothing = false;
  std::uint32_t sector_size = 512;
  mutable std::size_t reads = 0;
  mutable std::uint64_t bytes_requested = 0;
  mutable ReadLog log;

  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    {
      // Readers on several threads at once keep the counts and the log whole.
      std::lock_guard guard(bookkeeping_lock());
      ++reads;
      bytes_requested += buffer.size();
      log.note(offset, buffer.size());
    }
    if (auto range = core::check_read_range(offset, buffer.size(), data_.size()); !range) {
      return std::unexpected(range.error());
    }
    if (fail_at.contains(offset) || touches_failing_range(offset, buffer.size())) {
      return std::unexpected(core::ReadError::io(EIO));
    }
    std::size_t n = std::min(buffer.size(), cap);
    for (const auto& r : unreadable) {
      if (offset >= r.begin && offset < r.end) {
        if (!unreadable_delivers_nothing) return std::unexpected(core::ReadError::io(EIO));
        n = 0;
      } else if (offset < r.begin) {
        n = std::min<std::uint64_t>(n, r.begin - offset);
      }
    }
    if (auto it = cap_at.find(offset); it != cap_at.end()) n = std::min(n, it->second);
    if (deliver) {
      if (auto d = deliver(offset, buffer.size())) n = std::min(n, *d);
    }
    n = std::min<std::size_t>(n, data_.size() - offset);
    std::memcpy(buffer.data(), data_.data() + offset, n);
    return core::ReadOutcome{offset, n};
  }
  [[nodiscard]] std::uint64_t size() const override { return data_.size(); }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return sector_size; }
  [[nodiscard]] const Bytes& bytes() const { return data_; }

 private:
  [[nodiscard]] bool touches_failing_range(std::uint64_t offset, std::size_t length) const {
    const std::uint64_t end = offset + length;  // checked against the size above
    return std::any_of(fail_ranges.begin(), fail_ranges.end(),
                       [&](const ByteRange& r) { return r.begin < end && offset < r.end; });
  }

  Bytes data_;
};

// A large source that holds only a few placed pieces; every other byte is
// `background`. Lets size limits be tested without allocating them.
class SparseSource final : public core::BlockSource {
 public:
  explicit SparseSource(std::uint64_t size, std::uint8_t background = 0x00) : size_(size), background_(background) {}
  void place(std::uint64_t at, Bytes piece) { pieces_[at] = std::move(piece); }

  mutable std::size_t reads = 0;
  mutable ReadLog log;

  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    {
      std::lock_guard guard(bookkeeping_lock());
      ++reads;
      log.note(offset, buffer.size());
    }
    if (auto range = core::check_read_range(offset, buffer.size(), size_); !range) {
      return std::unexpected(range.error());
    }
    std::fill(buffer.begin(), buffer.end(), background_);
    const std::uint64_t end = offset + buffer.size();
    for (const auto& [at, piece] : pieces_) {
      const std::uint64_t lo = std::max(at, offset);
      const std::uint64_t hi = std::min<std::uint64_t>(at + piece.size(), end);
      if (lo >= hi) continue;
      std::memcpy(buffer.data() + (lo - offset), piece.data() + (lo - at), hi - lo);
    }
    return core::ReadOutcome{offset, buffer.size()};
  }
  [[nodiscard]] std::uint64_t size() const override { return size_; }

 private:
  std::uint64_t size_;
  std::uint8_t background_;
  std::map<std::uint64_t, Bytes> pieces_;
};

// `n` bytes from a fixed-seed generator: the same bytes on every run.
inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace data_recovery::testing
