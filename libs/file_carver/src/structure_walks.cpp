#include "structure_walks.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::file_carver::detail {

namespace {
// Block walks read ahead this much at a time. The first read of a walk is
// short and each next one twice as long: most candidates fail within their
// first bytes, and a candidate's cost and the bytes its verdict rests on then
// stay small.
constexpr std::size_t kWalkWindow = 65'536;
constexpr std::size_t kFirstWalkWindow = 256;
}  // namespace

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

std::optional<std::vector<std::uint8_t>> read_exactly(const core::BlockSource& source, std::uint64_t offset,
                                                      std::uint64_t length) {
  // Judged before the buffer exists: a length the source cannot back is refused.
  if (length > SIZE_MAX || !core::check_read_range(offset, static_cast<std::size_t>(length), source.size())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length), 0);
  auto read = source.read_at(offset, bytes);
  if (!read || read->bytes_read < bytes.size()) return std::nullopt;
  return bytes;
}

ForwardReader::ForwardReader(const core::BlockSource& source, std::uint64_t end)
    : source_(source), end_(std::min(end, source.size())), next_window_(kFirstWalkWindow) {}

std::optional<std::uint8_t> ForwardReader::byte(std::uint64_t offset) {
  if (offset >= furthest_) furthest_ = offset + 1;  // offsets stay far below 2^64: the walks' ends do
  if (offset >= end_) {
    if (end_ < source_.size()) stopped_by_limit_ = true;
    return std::nullopt;
  }
  if (offset < window_at_ || offset - window_at_ >= window_len_) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end_ - offset, next_window_));
    next_window_ = std::min(next_window_ * 2, kWalkWindow);
    window_.assign(want, 0);
    auto read = source_.read_at(offset, window_);
    if (!read || read->bytes_read == 0) {
      failed_ = true;
      return std::nullopt;
    }
    window_at_ = offset;
    window_len_ = std::min(read->bytes_read, want);
  }
  return window_[static_cast<std::size_t>(offset - window_at_)];
}

std::span<const std::uint8_t> ForwardReader::run(std::uint64_t offset, std::size_t most) {
  if (most == 0 || !byte(offset)) return {};
  const auto at = static_cast<std::size_t>(offset - window_at_);
  const std::size_t held = static_cast<std::size_t>(window_len_) - at;
  return std::span<const std::uint8_t>(window_.data() + at, std::min(held, most));
}

std::optional<std::uint64_t> ForwardReader::find(std::uint64_t offset, std::uint8_t value) {
  while (true) {
    const auto bytes = run(offset, SIZE_MAX);
    if (bytes.empty()) return std::nullopt;
    if (const void* hit = std::memchr(bytes.data(), value, bytes.size()); hit != nullptr) {
      return offset + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - bytes.data());
    }
    offset += bytes.size();
  }
}

namespace {
// The steps kept are dropped when they grow past this many; they only save
// work. A walk leaves at most 15 MiB / 4 / 32 of them.
constexpr std::size_t kMostOutcomes = std::size_t{1} << 19;
}  // namespace

std::optional<WalkMemo::Outcome> WalkMemo::find(std::uint64_t at, std::uint8_t state) const {
  if (at >= (std::uint64_t{1} << 62)) return std::nullopt;
  const auto it = outcomes_.find(key_of(at, state));
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void WalkMemo::mark(std::uint64_t at, std::uint8_t state) {
  if (at < (std::uint64_t{1} << 62)) marks_.push_back(key_of(at, state));
}

void WalkMemo::settle(const Outcome& outcome) {
  if (outcomes_.size() > kMostOutcomes) outcomes_.clear();
  // A step reached is never its own outcome: the walk that met it would loop.
  const std::uint64_t reached = outcome.kind == Kind::Reaches ? key_of(outcome.to, outcome.state) : UINT64_MAX;
  for (const std::uint64_t mark : marks_) {
    if (mark != reached) outcomes_[mark] = outcome;
  }
  marks_.clear();
}

}  // namespace data_recovery::file_carver::detail
