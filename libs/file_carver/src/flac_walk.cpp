// FLAC sizing: "fLaC", metadata blocks (a last-block flag, a type and a
// 24-bit length each, STREAMINFO first), then audio frames. A frame begins
// with a header (sync code, block size, sample rate, channels, sample size,
// the frame or sample number coded as in UTF-8, the sizes those codes leave
// out) closed by its CRC-8, and ends with the CRC-16 of the whole frame.
// Frames carry no length: a frame ends where the CRC-16 of its bytes holds
// and the next frame's header begins, or, for the frame that brings the
// samples to STREAMINFO's total, where the CRC-16 holds first. A stream of
// unknown total length is not carved.

#include <algorithm>
#include <array>
#include <bit>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kMarker = 4;
constexpr std::uint64_t kStreamInfo = 34;
constexpr unsigned kInvalidBlockType = 127;
constexpr std::uint64_t kLongestHeader = 16;

constexpr std::array<std::uint8_t, 256> make_crc8() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i;
    for (int k = 0; k < 8; ++k) r = (r & 0x80U) != 0 ? (r << 1) ^ 0x07U : r << 1;
    table[i] = static_cast<std::uint8_t>(r);
  }
  return table;
}
constexpr std::array<std::uint16_t, 256> make_crc16() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int k = 0; k < 8; ++k) r = (r & 0x8000U) != 0 ? (r << 1) ^ 0x8005U : r << 1;
    table[i] = static_cast<std::uint16_t>(r);
  }
  return table;
}
constexpr auto kCrc8 = make_crc8();
constexpr auto kCrc16 = make_crc16();

struct FrameHeader {
  std::uint64_t length = 0;  // bytes up to and including the CRC-8
  std::uint64_t samples = 0;
};

// The frame header at `pos`, when its fields are valid and its CRC-8 holds.
std::optional<FrameHeader> frame_header(ForwardReader& in, std::uint64_t pos) {
  std::array<std::uint8_t, kLongestHeader> h{};
  std::size_t have = 0;
  for (; have < h.size(); ++have) {
    const auto b = in.byte(pos + have);
    if (!b) break;
    h[have] = *b;
  }
  if (have < 6 || h[0] != 0xFF || (h[1] & 0xFE) != 0xF8) return std::nullopt;
  const unsigned size_code = h[2] >> 4;
  const unsigned rate_code = h[2] & 0x0FU;
  const unsigned channels = h[3] >> 4;
  const unsigned sample_size = (h[3] >> 1) & 7U;
  if (size_code == 0 || rate_code == 15 || channels > 10 || sample_size == 3 || (h[3] & 1U) != 0) {
    return std::nullopt;
  }
  // The coded number: a first byte of n leading ones is followed by n - 1 bytes 10xxxxxx.
  std::size_t at = 4;
  const unsigned lead = static_cast<unsigned>(std::countl_one(h[at]));
  if (lead == 1 || lead > 7) return std::nullopt;
  const std::size_t extra = lead == 0 ? 0 : lead - 1;
  for (std::size_t i = 1; i <= extra; ++i) {
    if ((h[at + i] & 0xC0) != 0x80) return std::nullopt;
  }
  at += 1 + extra;
  FrameHeader out;
  if (size_code == 1) {
    out.samples = 192;
  } else if (size_code <= 5) {
    out.samples = 576ULL << (size_code - 2);
  } else if (size_code == 6) {
    out.samples = std::uint64_t{h[at]} + 1;
    at += 1;
  } else if (size_code == 7) {
    out.samples = (std::uint64_t{h[at]} << 8 | h[at + 1]) + 1;
    at += 2;
  } else {
    out.samples = 256ULL << (size_code - 8);
  }
  if (rate_code == 12) at += 1;
  if (rate_code == 13 || rate_code == 14) at += 2;
  if (at >= have) return std::nullopt;
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < at; ++i) crc = kCrc8[crc ^ h[i]];
  if (crc != h[at]) return std::nullopt;
  out.length = at + 1;
  return out;
}

}  // namespace

std::optional<std::uint64_t> flac_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  const auto marker = in.fixed<kMarker>(start);
  if (!marker || (*marker)[0] != 'f' || (*marker)[1] != 'L' || (*marker)[2] != 'a' || (*marker)[3] != 'C') {
    return std::nullopt;
  }
  std::uint64_t pos = start + kMarker;
  std::uint64_t total = 0;
  std::uint64_t longest_frame = 0;
  for (bool first = true;; first = false) {
    const auto block = in.fixed<4>(pos);
    if (!block) return std::nullopt;
    const unsigned type = (*block)[0] & 0x7FU;
    const std::uint64_t length = std::uint64_t{(*block)[1]} << 16 | std::uint64_t{(*block)[2]} << 8 | (*block)[3];
    if (type == kInvalidBlockType || (first && (type != 0 || length != kStreamInfo))) return std::nullopt;
    if (first) {
      const auto info = in.fixed<kStreamInfo>(pos + 4);
      if (!info) return std::nullopt;
      longest_frame = std::uint64_t{(*info)[7]} << 16 | std::uint64_t{(*info)[8]} << 8 | (*info)[9];
      total = (std::uint64_t{(*info)[13]} & 0x0FU) << 32 | std::uint64_t{(*info)[14]} << 24 |
              std::uint64_t{(*info)[15]} << 16 | std::uint64_t{(*info)[16]} << 8 | (*info)[17];
    }
    pos += 4 + length;
    if (((*block)[0] & 0x80) != 0) break;
  }
  if (total == 0) return std::nullopt;
  const std::uint64_t search = longest_frame != 0 ? longest_frame : kWalkLimit;

  std::uint64_t samples = 0;
  while (samples < total) {
    const auto header = frame_header(in, pos);
    if (!header) return std::nullopt;
    samples += header->samples;
    const bool last = samples >= total;
    // The CRC-16 runs over the frame; where it comes to zero, the frame's
    // own CRC has just been passed.
    std::uint16_t crc = 0;
    std::uint64_t q = pos;
    std::optional<std::uint64_t> frame_end;
    while (q - pos < search) {
      const auto b = in.byte(q);
      if (!b) return std::nullopt;
      crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc16[((crc >> 8) ^ *b) & 0xFFU]);
      ++q;
      if (crc != 0 || q - pos < header->length + 2) continue;
      if (last || frame_header(in, q)) {
        frame_end = q;
        break;
      }
    }
    if (!frame_end) return std::nullopt;
    pos = *frame_end;
  }
  return pos - start;
}

}  // namespace data_recovery::file_carver::detail
