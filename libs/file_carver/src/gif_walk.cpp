// GIF sizing by a walk over its blocks (GIF89a specification, sections 17-27):
// the header and logical screen descriptor, an optional global colour table,
// then image descriptors and extensions, each followed by data sub-blocks
// (a length byte, that many bytes, and a zero length to end), up to the
// trailer byte 3B.

#include <cstring>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint8_t kImage = 0x2C;
constexpr std::uint8_t kExtension = 0x21;
constexpr std::uint8_t kTrailer = 0x3B;
constexpr std::uint64_t kHeaderAndScreen = 13;  // "GIF89a" + the 7-byte screen descriptor
constexpr std::uint64_t kImageDescriptor = 10;  // 2C and 9 bytes
// The LZW minimum code size of an image's data is at most 8 for 8-bit colours
// (12-bit codes are the ceiling of the decoder); 2 is the least a decoder
// accepts, 1 only in monochrome files some encoders write.
constexpr std::uint8_t kLargestCodeSize = 11;

// The bytes a colour table of the packed field's size takes, 0 when there is none.
std::uint64_t colour_table(std::uint8_t packed) {
  if ((packed & 0x80) == 0) return 0;
  return 3ULL << ((packed & 0x07) + 1);
}

// Steps over the sub-blocks from `pos`; the position after the zero length, or nothing.
std::optional<std::uint64_t> skip_sub_blocks(ForwardReader& in, std::uint64_t pos) {
  while (true) {
    const auto length = in.byte(pos);
    if (!length) return std::nullopt;
    pos += 1 + *length;  // pos stays below the walk's end, which is far below 2^64
    if (*length == 0) return pos;
  }
}

}  // namespace

std::optional<std::uint64_t> gif_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head = read_exactly(source, start, kHeaderAndScreen);
  if (!head) return std::nullopt;
  const core::ByteView view(*head);
  if (!view.starts_with_at(0, "GIF87a") && !view.starts_with_at(0, "GIF89a")) return std::nullopt;
  const std::uint64_t end = source.size() - start < kWalkLimit ? source.size() : start + kWalkLimit;
  ForwardReader in(source, end);
  std::uint64_t pos = start + kHeaderAndScreen + colour_table((*head)[10]);
  bool image_seen = false;
  while (true) {
    const auto introducer = in.byte(pos);
    if (!introducer) return std::nullopt;
    if (*introducer == kTrailer) {
      if (!image_seen) return std::nullopt;
      return pos + 1 - start;
    }
    if (*introducer == kExtension) {
      // The label byte, then the extension's sub-blocks.
      if (!in.byte(pos + 1)) return std::nullopt;
      const auto after = skip_sub_blocks(in, pos + 2);
      if (!after) return std::nullopt;
      pos = *after;
      continue;
    }
    if (*introducer != kImage) return std::nullopt;
    const auto packed = in.byte(pos + kImageDescriptor - 1);
    if (!packed) return std::nullopt;
    pos += kImageDescriptor + colour_table(*packed);
    const auto code_size = in.byte(pos);
    if (!code_size || *code_size == 0 || *code_size > kLargestCodeSize) return std::nullopt;
    const auto after = skip_sub_blocks(in, pos + 1);
    if (!after) return std::nullopt;
    pos = *after;
    image_seen = true;
  }
}

}  // namespace data_recovery::file_carver::detail
