// Standard MIDI files: the "MThd" header chunk, then chunks of a 4-byte type
// and a big-endian length, walked until the header's count of "MTrk" tracks
// has been met. Each track ends with its End of Track event (FF 2F 00); chunks
// of other types between them are skipped as readers skip them.

#include <algorithm>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kChunkHead = 8;
constexpr std::uint64_t kHeaderLength = 6;
// Readers skip a longer header's extra bytes; no writer needs many.
constexpr std::uint64_t kMostHeaderLength = 256;
constexpr std::uint8_t kEndOfTrack[] = {0xFF, 0x2F, 0x00};

// A chunk type is four printable ASCII characters.
bool chunk_type(const core::ByteView& head) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t c = head.u8(i).value_or(0);
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> midi_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  const auto first = read_exactly(source, start, kChunkHead + kHeaderLength);
  if (!first) return std::nullopt;
  const core::ByteView header(*first);
  const std::uint64_t header_length = header.u32_be(4).value_or(0);
  const std::uint16_t format = header.u16_be(8).value_or(0);
  const std::uint64_t tracks = header.u16_be(10).value_or(0);
  const std::uint16_t division = header.u16_be(12).value_or(0);
  if (!header.starts_with_at(0, "MThd") || header_length < kHeaderLength || header_length > kMostHeaderLength) {
    return std::nullopt;
  }
  // Format 0 is one track; 1 and 2 are one or more. A division of 0 ticks
  // per quarter note times nothing.
  if (format > 2 || tracks == 0 || (format == 0 && tracks != 1) || division == 0) return std::nullopt;

  std::uint64_t at = start + kChunkHead + header_length;
  std::uint64_t found = 0;
  while (found < tracks) {
    if (at > end || end - at < kChunkHead) return std::nullopt;
    const auto head_bytes = read_exactly(source, at, kChunkHead);
    if (!head_bytes) return std::nullopt;
    const core::ByteView head(*head_bytes);
    if (!chunk_type(head)) return std::nullopt;
    const std::uint64_t length = head.u32_be(4).value_or(0);
    const std::uint64_t body = at + kChunkHead;
    if (length > end - body) return std::nullopt;
    if (head.starts_with_at(0, "MTrk")) {
      // The shortest track is its End of Track event after a delta time of 0.
      if (length < 4) return std::nullopt;
      const auto tail = read_exactly(source, body + length - 3, 3);
      if (!tail || !std::equal(tail->begin(), tail->end(), std::begin(kEndOfTrack))) return std::nullopt;
      ++found;
    } else if (head.starts_with_at(0, "MThd")) {
      return std::nullopt;  // a second header: another file begins
    }
    at = body + length;
  }
  return at - start;
}

}  // namespace data_recovery::file_carver::detail
