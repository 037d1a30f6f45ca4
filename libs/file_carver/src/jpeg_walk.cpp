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

}  // namespace

std::optional<std::uint64_t> jpeg_size(const core::BlockSource& source, std::uint64_t start) {
  if (start >= source.size()) return std::nullopt;
  const std::uint64_t end = source.size() - start < kJpegLimit ? source.size() : start + kJpegLimit;
  ForwardReader in(source, end);
  const auto soi = in.fixed<2>(start);
  if (!soi || (*soi)[0] != kMarker || (*soi)[1] != kSoi) return std::nullopt;
  std::uint64_t at = start + 2;
  bool frame = false;
  bool scanned = false;  // an image holds at least one scan
  // Every turn moves past at least one byte and the walk stops at `end`.
  while (true) {
    const auto first = in.byte(at);
    if (!first || *first != kMarker) return std::nullopt;
    std::optional<std::uint8_t> code;
    do {
      ++at;
      code = in.byte(at);
    } while (code && *code == kMarker);  // fill bytes
    if (!code) return std::nullopt;
    ++at;  // past the code
    if (*code == kEoi) return scanned ? std::optional(at - start) : std::nullopt;
    if (*code == kTem || is_restart(*code)) continue;
    if (!has_length(*code)) return std::nullopt;  // no marker, a reserved one, or a second start of image
    const auto length = be16(in, at);
    if (!length || *length < 2) return std::nullopt;
    const auto segment_end = core::checked_add<std::uint64_t>(at, *length);
    if (!segment_end || *segment_end > end) return std::nullopt;
    if (is_frame(*code)) {
      if (!header_fits(in, *code, at, *length)) return std::nullopt;
      frame = true;
    }
    at = *segment_end;
    if (*code == kSos) {
      if (!frame || !header_fits(in, *code, at - *length, *length)) return std::nullopt;
      const auto marker = scan_end(in, at);
      if (!marker) return std::nullopt;
      at = *marker;
      scanned = true;
    }
  }
}

}  // namespace data_recovery::file_carver::detail
