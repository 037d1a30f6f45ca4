// MP3 sizing for files that begin with an ID3v2 tag: the tag's syncsafe size
// (and its footer when the flag says so), then MPEG audio frames, each header
// giving its frame's length, as long as they keep the first frame's version,
// layer and sample rate; an ID3v1 tag ("TAG" and 125 bytes) may close the file.
// A frame or tag cut by the source's end leaves the file unlisted.

#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kId3Header = 10;
constexpr std::uint64_t kId3v1 = 128;
// Fewer frames than this after a tag is not audio (a tag alone, or a stray
// sync pattern).
constexpr std::uint64_t kLeastFrames = 4;

struct Frame {
  unsigned version = 0;  // the header's version bits: 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  unsigned layer = 0;    // the layer bits: 3 layer I, 2 layer II, 1 layer III
  unsigned rate = 0;     // the sample rate index
  std::uint64_t length = 0;
};

// Kilobits per second by [MPEG-1 or not][layer I, II, III][index].
constexpr std::array<std::array<std::array<std::uint16_t, 16>, 3>, 2> kBitrates = {{
    {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}}},
    {{{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}},
}};
constexpr std::array<std::uint32_t, 3> kRates = {44'100, 48'000, 32'000};

std::optional<Frame> frame_at(const std::array<std::uint8_t, 4>& h) {
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  Frame f;
  f.version = (h[1] >> 3) & 3U;
  f.layer = (h[1] >> 1) & 3U;
  const unsigned bitrate_index = h[2] >> 4;
  f.rate = (h[2] >> 2) & 3U;
  const unsigned padding = (h[2] >> 1) & 1U;
  if (f.version == 1 || f.layer == 0 || bitrate_index == 0 || bitrate_index == 15 || f.rate == 3) return std::nullopt;
  const bool mpeg1 = f.version == 3;
  const std::uint64_t kbps = kBitrates[mpeg1 ? 0 : 1][3 - f.layer][bitrate_index];
  const std::uint64_t rate = kRates[f.rate] >> (f.version == 3 ? 0 : f.version == 2 ? 1 : 2);
  if (f.layer == 3) {
    f.length = (12 * kbps * 1000 / rate + padding) * 4;
  } else {
    const std::uint64_t factor = f.layer == 1 && !mpeg1 ? 72 : 144;
    f.length = factor * kbps * 1000 / rate + padding;
  }
  return f;
}

}  // namespace

std::optional<std::uint64_t> mp3_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head = read_exactly(source, start, kId3Header);
  if (!head) return std::nullopt;
  const auto tag = core::FixedBytes<kId3Header>::first_of(*head);
  if (!tag || !tag->view().starts_with_at(0, "ID3")) return std::nullopt;
  const unsigned major = tag->u8<3>();
  if (major < 2 || major > 4 || tag->u8<4>() == 0xFF) return std::nullopt;
  std::uint64_t tag_size = 0;
  for (const std::uint8_t b : tag->array<6, 4>()) {
    if ((b & 0x80) != 0) return std::nullopt;  // syncsafe: seven bits a byte
    tag_size = tag_size << 7 | b;
  }
  const bool footer = major == 4 && (tag->u8<5>() & 0x10) != 0;
  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  std::uint64_t pos = start + kId3Header + tag_size + (footer ? kId3Header : 0);  // below 2^28 past start
  std::optional<Frame> first;
  std::uint64_t frames = 0;
  while (true) {
    const auto bytes = in.fixed<4>(pos);
    const auto frame = bytes ? frame_at(*bytes) : std::nullopt;
    if (!frame) break;
    if (first && (frame->version != first->version || frame->layer != first->layer || frame->rate != first->rate)) {
      break;
    }
    // A frame that the source's end cuts: the file is cut, and not listed.
    if (frame->length > end - pos) return std::nullopt;
    if (!first) first = frame;
    pos += frame->length;
    ++frames;
  }
  if (frames < kLeastFrames) return std::nullopt;
  if (const auto v1 = in.fixed<3>(pos); v1 && (*v1)[0] == 'T' && (*v1)[1] == 'A' && (*v1)[2] == 'G') {
    if (end - pos < kId3v1) return std::nullopt;
    pos += kId3v1;
  }
  return pos - start;
}

}  // namespace data_recovery::file_carver::detail
