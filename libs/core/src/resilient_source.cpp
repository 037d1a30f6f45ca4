/*
 * Serves reads from an inner source that may have failing sectors: bytes that cannot be read come
 * back as zeros and are listed, and the read still succeeds. read_resilient skips what map_
 * already holds as bad and sends the gaps to read_span, which tries large reads and hands over to
 * read_sectors after an unreadable error. Both record good and bad ranges in map_, which the
 * caller supplies, so later reads avoid the same sectors. read_fast fails instead of filling with
 * zeros.
 */
#include "data_recovery/core/resilient_source.hpp"

#include <algorithm>
#include <cerrno>
#include <variant>

namespace data_recovery::core {
namespace {

// Appends `range`, joining it to the last one when they touch.
void append(std::vector<ByteInterval>& out, ByteInterval range) {
  // Only the last entry is compared, so callers must add ranges in ascending order: 512-1024
  // followed by 1024-1536 becomes 512-1536.
  if (!out.empty() && out.back().end == range.begin) {
    out.back().end = range.end;
  } else {
    out.push_back(range);
  }
}

}  // namespace

bool is_unreadable_error(const ReadError& error) {
  const auto* io = std::get_if<read_errors::Io>(&error.kind);
  // A cancelled read says nothing about the medium; counting it would put good sectors in the map
  // as bad.
  return io != nullptr && io->code != ECANCELED;
}

std::uint32_t ResilientSource::sector_size() const {
  const std::uint32_t size = inner_.logical_sector_size();
  // Callers divide by this value, so a zero from the inner source must not be passed on.
  return size == 0 ? 512 : size;
}

std::expected<ResilientRead, ReadError> ResilientSource::read_resilient(std::uint64_t offset,
                                                                        std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), inner_.size()); !range) {
    return std::unexpected(range.error());
  }
  const std::uint64_t end = offset + buffer.size();
  ResilientRead result;
  std::uint64_t pos = offset;
  // Known-bad pieces are not read again; the gaps between them are.
  const auto read_gap = [&](std::uint64_t gap_end) -> std::expected<bool, ReadError> {
    if (pos >= gap_end) return true;
    const auto piece = buffer.subspan(pos - offset, gap_end - pos);
    auto got = read_span(pos, piece, result.unreadable);
    if (!got) return std::unexpected(got.error());
    pos += *got;
    // False means the inner source stopped short; the caller then returns at once, so bytes_read
    // covers an unbroken run from offset.
    return *got == piece.size();
  };
  for (const ByteInterval known : map_.overlaps(ByteInterval{offset, end})) {
    auto whole = read_gap(known.begin);
    if (!whole) return std::unexpected(whole.error());
    if (!*whole) {
      result.bytes_read = pos - offset;
      return result;
    }
    // This subspan relies on overlaps returning pieces in ascending order and cut to the requested
    // range.
    std::ranges::fill(buffer.subspan(known.begin - offset, known.length()), std::uint8_t{0});
    append(result.unreadable, known);
    pos = known.end;
  }
  auto whole = read_gap(end);
  if (!whole) return std::unexpected(whole.error());
  result.bytes_read = pos - offset;
  return result;
}

std::expected<std::size_t, ReadError> ResilientSource::read_span(std::uint64_t offset, std::span<std::uint8_t> buffer,
                                                                 std::vector<ByteInterval>& unreadable) const {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto got = inner_.read_at(offset + done, buffer.subspan(done));
    if (!got) {
      if (!is_unreadable_error(got.error())) return std::unexpected(got.error());
      // The bytes before the failure are good and are recorded here, because the fallback returns
      // without reaching the add_read at the end.
      map_.add_read(ByteInterval{offset, offset + done});
      // A failed read within one sector was that sector's read: it is bad
      // without a second try.
      const std::uint64_t sector = sector_size();
      const std::uint64_t first = offset + done;
      const std::uint64_t sector_begin = first - first % sector;
      // True when the rest of the request ends inside the sector that holds the first unread byte.
      // With 512-byte sectors, a failure at 1024 and an end of 1536 give 1536 - 1024 = 512 and
      // qualify; an end of 2048 gives 1024 and goes to read_sectors.
      if (offset + buffer.size() - sector_begin <= sector) {
        const std::uint64_t sector_end = std::min(inner_.size() - sector_begin, sector) + sector_begin;
        map_.add_bad(ByteInterval{sector_begin, sector_end});
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(done), buffer.end(), std::uint8_t{0});
        append(unreadable, ByteInterval{first, offset + buffer.size()});
        return buffer.size();
      }
      auto rest = read_sectors(offset + done, buffer.subspan(done), unreadable);
      if (!rest) return std::unexpected(rest.error());
      return done + *rest;
    }
    if (got->bytes_read == 0) break;
    done += got->bytes_read;
  }
  map_.add_read(ByteInterval{offset, offset + done});
  return done;
}

std::expected<std::size_t, ReadError> ResilientSource::read_sectors(std::uint64_t offset,
                                                                    std::span<std::uint8_t> buffer,
                                                                    std::vector<ByteInterval>& unreadable) const {
  const std::uint64_t sector = sector_size();
  const std::uint64_t end = offset + buffer.size();
  std::uint64_t pos = offset;
  while (pos < end) {
    const std::uint64_t sector_begin = pos - pos % sector;
    // The sector's end, or the source's where the last sector is cut short.
    const std::uint64_t sector_end = std::min(inner_.size() - sector_begin, sector) + sector_begin;
    const std::uint64_t piece_end = std::min(sector_end, end);
    const auto piece = buffer.subspan(pos - offset, piece_end - pos);
    // The map may have gained this sector since read_resilient looked, and a known bad one costs
    // no further read.
    bool bad = map_.all_bad(ByteInterval{pos, piece_end});
    if (!bad) {
      retries_.fetch_add(1, std::memory_order_relaxed);
      auto got = inner_.read_at(pos, piece);
      if (!got) {
        if (!is_unreadable_error(got.error())) return std::unexpected(got.error());
        // The whole sector is marked even if the request covers part of it: for bytes 700-900 the
        // map gets 512-1024, while unreadable gets 700-900.
        map_.add_bad(ByteInterval{sector_begin, sector_end});
        bad = true;
      } else if (got->bytes_read == 0) {
        return pos - offset;
      } else {
        map_.add_read(ByteInterval{pos, pos + got->bytes_read});
        pos += got->bytes_read;
        continue;
      }
    }
    std::fill(piece.begin(), piece.end(), std::uint8_t{0});
    append(unreadable, ByteInterval{pos, piece_end});
    pos = piece_end;
  }
  return buffer.size();
}

std::expected<ReadOutcome, ReadError> ResilientSource::read_fast(std::uint64_t offset,
                                                                 std::span<std::uint8_t> buffer) const {
  if (auto range = check_read_range(offset, buffer.size(), inner_.size()); !range) {
    return std::unexpected(range.error());
  }
  // One bad byte refuses the whole range, before the inner source is touched.
  if (!map_.overlaps(ByteInterval{offset, offset + buffer.size()}).empty()) {
    return std::unexpected(ReadError::io(EIO));
  }
  auto got = inner_.read_fast(offset, buffer);
  if (!got) return std::unexpected(got.error());
  map_.add_read(ByteInterval{offset, offset + got->bytes_read});
  return ReadOutcome{offset, got->bytes_read};
}

std::vector<ByteInterval> ResilientSource::unreadable_in(ByteInterval range) const {
  std::vector<ByteInterval> own = map_.overlaps(range);
  std::vector<ByteInterval> below = inner_.unreadable_in(range);
  if (below.empty()) return own;
  own.insert(own.end(), below.begin(), below.end());
  std::sort(own.begin(), own.end(), [](ByteInterval a, ByteInterval b) { return a.begin < b.begin; });
  std::vector<ByteInterval> merged;
  for (const ByteInterval r : own) {
    // Touching ranges join too, and max keeps the longer end when one lies inside the other:
    // 0-1024 then 512-600 stays 0-1024.
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::string unreadable_text(const std::vector<ByteInterval>& ranges) {
  std::string text = "unreadable sectors at bytes ";
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (i != 0) text += ", ";
    // The second number is the exclusive end: bytes 512 to 1023 print as 512-1024.
    text += std::to_string(ranges[i].begin) + "-" + std::to_string(ranges[i].end);
  }
  return text;
}

std::expected<ReadOutcome, ReadError> ResilientSource::read_at(std::uint64_t offset,
                                                               std::span<std::uint8_t> buffer) const {
  // The list of unreadable pieces is dropped here, so a caller sees zeros within the count and
  // must ask unreadable_in to tell them from data.
  auto got = read_resilient(offset, buffer);
  if (!got) return std::unexpected(got.error());
  return ReadOutcome{offset, got->bytes_read};
}

std::optional<FileRange> ResilientSource::plain_file_range(ByteInterval range) const {
  // A range with bad parts gets no plain file range, since reading the file directly would bypass
  // the zero filling.
  if (!unreadable_in(range).empty()) return std::nullopt;
  return inner_.plain_file_range(range);
}

void ResilientSource::note_plain_read(ByteInterval range) const {
  if (range.begin >= range.end) return;
  map_.add_read(range);
  inner_.note_plain_read(range);
}

}  // namespace data_recovery::core
