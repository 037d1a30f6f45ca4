// JPEG sizing by a walk over its markers. After the start of image (FF D8)
// come marker segments: a marker is FF and a code, with any number of fill
// bytes FF before the code. TEM (01) and the restart markers RST0-7 (D0-D7)
// stand alone; every other marker is followed by a 2-byte big-endian length
// that counts itself and the segment's parameters. A start of scan (DA) is
// followed by its entropy-coded data, which runs up to the first FF that is
// neither a stuffed zero (FF 00) nor a restart marker; a progressive or
// multi-scan file has more tables and scans after it. The file ends right
// after the end of image (FF D9), once a frame header and a scan have come.
// An APP1 segment holding an EXIF thumbnail is stepped over by its length, so
// the thumbnail's own end of image does not end the file. JPEG-LS, whose
// scans stuff their bytes otherwise, is not walked.

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

// The largest JPEG carved, counted from its start of image.
constexpr std::uint64_t kJpegLimit = 15'728'640;  // 15 MiB

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kTem = 0x01;
constexpr std::uint8_t kSoi = 0xD8;
constexpr std::uint8_t kEoi = 0xD9;
constexpr std::uint8_t kSos = 0xDA;

bool is_restart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// The frame headers SOF0-SOF15; C4 (DHT), C8 (reserved) and CC (DAC) are not.
bool is_frame(std::uint8_t code) {
  return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// The codes that carry a length: C0-CF, DA-DF (SOS, DQT, DNL, DRI, DHP, EXP)
// and E0-FE (APPn, JPGn, COM). 02-BF are reserved, 00 is no marker at all.
bool has_length(std::uint8_t code) { return code >= 0xC0 && code != kSoi && code != kEoi && !is_restart(code); }

// A segment's two parameters read as one big-endian number at `at`.
std::optional<std::uint16_t> be16(ForwardReader& in, std::uint64_t at) {
  const auto raw = in.fixed<2>(at);
  if (!raw) return std::nullopt;
  return core::ByteView(*raw).u16_be(0);
}

// Whether the frame header or scan header of `code` whose length field is at
// `at` holds as many components as its length leaves room for: a frame has
// 8 + 3 per component, a scan 6 + 2 per component, of 1 to 4.
bool header_fits(ForwardReader& in, std::uint8_t code, std::uint64_t at, std::uint16_t length) {
  if (code == kSos) {
    const auto count = in.byte(at + 2);
    return count && *count >= 1 && *count <= 4 && length == 6 + 2 * *count;
  }
  if (length < 8) return false;
  const auto count = in.byte(at + 7);
  return count && *count >= 1 && length == 8 + 3 * *count;
}

// The position of the marker that ends the entropy-coded data from `at`.
std::optional<std::uint64_t> scan_end(ForwardReader& in, std::uint64_t at) {
  while (true) {
    const auto ff = in.find(at, kMarker);
    if (!ff) return std::nullopt;
    const auto next = in.byte(*ff + 1);
    if (!next) return std::nullopt;
    if (*next != 0x00 && !is_restart(*next)) return ff;
    at = *ff + 2;
  }
}

// What a walk has seen, the state its steps are kept under.
constexpr std::uint8_t kSawFrame = 1;
constexpr std::uint8_t kSawScan = 2;
// Every this many steps a shared walk leaves a mark.
constexpr std::uint64_t kMarkEvery = 32;

// The walk from `start`, sharing its steps through `memo` when there is one.
std::optional<std::uint64_t> walk(const core::BlockSource& source, std::uint64_t start, WalkMemo* memo) {
  if (start >= source.size()) return std::nullopt;
  const std::uint64_t end = source.size() - start < kJpegLimit ? source.size() : start + kJpegLimit;
  ForwardReader in(source, end);
  const auto soi = in.fixed<2>(start);
  if (!soi || (*soi)[0] != kMarker || (*soi)[1] != kSoi) return std::nullopt;
  if (memo != nullptr) memo->drop();
  std::uint64_t at = start + 2;
  std::uint8_t state = 0;
  std::uint64_t steps = 0;
  std::uint64_t step_at = at;  // the current step's marker, and the state there
  std::uint8_t step_state = 0;
  // The walk ends: `size` when it is a file. What it came to goes to its
  // marks, unless a read failed.
  const auto ends = [&](std::optional<std::uint64_t> size) -> std::optional<std::uint64_t> {
    if (memo == nullptr) return size;
    if (in.failed()) {
      memo->drop();
    } else if (size) {
      memo->settle({WalkMemo::Kind::Ends, start + *size, 0});
    } else if (in.stopped_by_limit()) {
      memo->settle({WalkMemo::Kind::Reaches, step_at, step_state});
    } else {
      memo->settle({WalkMemo::Kind::Fails, in.furthest(), 0});
    }
    return size;
  };
  // Every turn moves past at least one byte and the walk stops at `end`.
  while (true) {
    bool marked = false;
    if (memo != nullptr && steps != 0) {
      if (const auto known = memo->find(at, state)) {
        if (known->kind != WalkMemo::Kind::Reaches || known->to >= end) {
          // The walk from here is known up to where it ends, or beyond this
          // walk's limit. Its last byte is read, so that the candidate's
          // verdict is seen to rest on the bytes up to there.
          memo->settle(*known);
          const std::uint64_t last = std::min(known->to, end);
          if (last > at) (void)in.byte(last - 1);
          if (known->kind == WalkMemo::Kind::Ends && known->to <= end && !in.failed()) return known->to - start;
          return std::nullopt;
        }
        at = known->to;
        state = known->state;
      }
      if (steps % kMarkEvery == 0) {
        memo->mark(at, state);
        marked = true;
      }
    }
    ++steps;
    step_at = at;
    step_state = state;
    const auto first = in.byte(at);
    if (!first || *first != kMarker) return ends(std::nullopt);
    std::optional<std::uint8_t> code;
    do {
      ++at;
      code = in.byte(at);
    } while (code && *code == kMarker);  // fill bytes
    if (!code) return ends(std::nullopt);
    ++at;  // past the code
    if (*code == kEoi) return ends((state & kSawScan) != 0 ? std::optional(at - start) : std::nullopt);
    if (*code == kTem || is_restart(*code)) continue;
    if (!has_length(*code)) return ends(std::nullopt);  // no marker, a reserved one, or a second start of image
    const auto length = be16(in, at);
    if (!length || *length < 2) return ends(std::nullopt);
    const auto segment_end = core::checked_add<std::uint64_t>(at, *length);
    if (!segment_end) return ends(std::nullopt);
    if (*segment_end > end) {
      // Past the source's end the segment is cut; past the limit only, too long.
      (void)in.byte(*segment_end - 1);
      return ends(std::nullopt);
    }
    if (is_frame(*code)) {
      if (!header_fits(in, *code, at, *length)) return ends(std::nullopt);
      state |= kSawFrame;
    }
    at = *segment_end;
    if (*code == kSos) {
      if ((state & kSawFrame) == 0 || !header_fits(in, *code, at - *length, *length)) return ends(std::nullopt);
      // A scan's data may be long: its step is kept whatever the count.
      if (memo != nullptr && !marked) memo->mark(step_at, step_state);
      const auto marker = scan_end(in, at);
      if (!marker) return ends(std::nullopt);
      at = *marker;
      state |= kSawScan;
    }
  }
}

}  // namespace

std::optional<std::uint64_t> jpeg_size(const core::BlockSource& source, std::uint64_t start) {
  return walk(source, start, nullptr);
}

std::optional<std::uint64_t> jpeg_size_shared(const core::BlockSource& source, std::uint64_t start, WalkMemo& memo) {
  return walk(source, start, &memo);
}

}  // namespace data_recovery::file_carver::detail
