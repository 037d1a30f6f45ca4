/*
 * Presents a window of another source as a source of its own, whose offsets start at zero. The two
 * factories check the window once against the base; each read then checks its range against
 * length_ and adds offset_ before passing it on. Results are translated back, so callers see
 * window offsets in outcomes and unreadable ranges.
 */
#include "data_recovery/core/slice_source.hpp"

#include <algorithm>
#include <cerrno>

namespace data_recovery::core {

namespace {

// The window must lie inside the source below it.
std::expected<void, ReadError> check_window(const BlockSource& base, std::uint64_t offset, std::uint64_t length) {
  std::uint64_t end = 0;
  // The sum is tested for wraparound first, since a wrapped end would be small and could pass the
  // size check below.
  if (__builtin_add_overflow(offset, length, &end)) {
    return std::unexpected(ReadError{read_errors::Overflow{offset, static_cast<std::size_t>(length)}});
  }
  if (end > base.size()) {
    return std::unexpected(ReadError{read_errors::OutOfRange{offset, static_cast<std::size_t>(length), base.size()}});
  }
  return {};
}

}  // namespace

std::expected<SliceSource, ReadError> SliceSource::over(const BlockSource& base, std::uint64_t offset,
                                                        std::uint64_t length) {
  if (auto ok = check_window(base, offset, length); !ok) return std::unexpected(std::move(ok.error()));
  // The null owner means the slice does not keep the base alive; the caller must let it outlive
  // the slice.
  return SliceSource(&base, nullptr, offset, length);
}

std::expected<SliceSource, ReadError> SliceSource::owning(std::unique_ptr<BlockSource> base, std::uint64_t offset,
                                                          std::uint64_t length) {
  if (!base) return std::unexpected(ReadError::io(EINVAL));
  if (auto ok = check_window(*base, offset, length); !ok) return std::unexpected(std::move(ok.error()));
  // Taken before the move, because argument evaluation order is unspecified and base.get() could
  // otherwise run on an emptied pointer.
  const BlockSource* raw = base.get();
  return SliceSource(raw, std::move(base), offset, length);
}

std::expected<ReadOutcome, ReadError> SliceSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), length_); !range) return std::unexpected(range.error());
  // offset + length fits in the window, and the window in the source below.
  auto outcome = base_->read_at(offset_ + offset, buffer);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return ReadOutcome{offset, outcome->bytes_read};
}

std::expected<ReadOutcome, ReadError> SliceSource::read_fast(std::uint64_t offset,
                                                             std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), length_); !range) return std::unexpected(range.error());
  auto outcome = base_->read_fast(offset_ + offset, buffer);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return ReadOutcome{offset, outcome->bytes_read};
}

std::vector<ByteInterval> SliceSource::unreadable_in(ByteInterval range) const {
  const std::uint64_t end = std::min(range.end, length_);
  if (range.begin >= end) return {};
  std::vector<ByteInterval> out;
  for (const ByteInterval bad : base_->unreadable_in(ByteInterval{offset_ + range.begin, offset_ + end})) {
    // A base range may reach past the window, so it is cut and then shifted: with offset_ 1000, a
    // request for 100-300 and a bad range 900-1150, max gives 1100 and min 1150, which become
    // 100-150.
    const std::uint64_t begin = std::max(bad.begin, offset_ + range.begin) - offset_;
    const std::uint64_t stop = std::min(bad.end, offset_ + end) - offset_;
    if (begin < stop) out.push_back(ByteInterval{begin, stop});
  }
  return out;
}

std::optional<FileRange> SliceSource::plain_file_range(ByteInterval range) const {
  // Unlike in unreadable_in, a range that runs past the window is refused whole rather than cut.
  if (range.begin >= range.end || range.end > length_) return std::nullopt;
  return base_->plain_file_range(ByteInterval{offset_ + range.begin, offset_ + range.end});
}

void SliceSource::note_plain_read(ByteInterval range) const {
  if (range.begin >= range.end || range.end > length_) return;
  base_->note_plain_read(ByteInterval{offset_ + range.begin, offset_ + range.end});
}

}  // namespace data_recovery::core
