// PSD and PSB sizing by their sections: the 26-byte header ("8BPS", version
// 1 or 2, six reserved zero bytes, channels, height, width, depth, colour
// mode), then the colour mode data, the image resources and the layer and
// mask information, each with its length before it (the last one 8 bytes
// long in PSB), then the merged image: raw (channels x height x row bytes)
// or RLE (a table of each row's packed length, then the rows). Zip-compressed
// image data carries no length and is not carved.

#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kHeader = 26;
constexpr std::uint16_t kRaw = 0;
constexpr std::uint16_t kRle = 1;

std::optional<std::uint64_t> be_at(ForwardReader& in, std::uint64_t pos, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const auto b = in.byte(pos + i);
    if (!b) return std::nullopt;
    value = value << 8 | *b;
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> psd_size(const core::BlockSource& source, std::uint64_t start) {
  const auto header = read_exactly(source, start, kHeader);
  if (!header) return std::nullopt;
  const auto head = core::FixedBytes<kHeader>::first_of(*header);
  if (!head || !head->view().starts_with_at(0, "8BPS")) return std::nullopt;
  const core::ByteView view = head->view();
  const std::uint64_t version = view.u16_be(4).value_or(0);
  const std::uint64_t channels = view.u16_be(12).value_or(0);
  const std::uint64_t height = head->u32_be<14>();
  const std::uint64_t width = head->u32_be<18>();
  const std::uint64_t depth = view.u16_be(22).value_or(0);
  const std::uint64_t mode = view.u16_be(24).value_or(99);
  const std::uint64_t largest = version == 1 ? 30'000 : 300'000;
  if ((version != 1 && version != 2) || view.u32(6) != 0U || view.u16(10) != 0U) return std::nullopt;
  if (channels == 0 || channels > 56 || height == 0 || height > largest || width == 0 || width > largest) {
    return std::nullopt;
  }
  if ((depth != 1 && depth != 8 && depth != 16 && depth != 32) || mode > 9) return std::nullopt;

  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  std::uint64_t pos = start + kHeader;
  // Colour mode data, image resources, layer and mask information.
  for (const unsigned width_of_length : {4U, 4U, version == 1 ? 4U : 8U}) {
    const auto length = be_at(in, pos, width_of_length);
    if (!length || *length > end - pos) return std::nullopt;
    pos += width_of_length + *length;
  }
  const auto compression = be_at(in, pos, 2);
  if (!compression) return std::nullopt;
  pos += 2;
  const std::uint64_t rows = channels * height;             // below 2^25
  const std::uint64_t row_bytes = (width * depth + 7) / 8;  // below 2^24
  if (*compression == kRaw) {
    pos += rows * row_bytes;  // below 2^49
  } else if (*compression == kRle) {
    const unsigned entry = version == 1 ? 2 : 4;
    if (rows * entry > end - pos) return std::nullopt;
    const auto table = read_exactly(source, pos, rows * entry);
    if (!table) return std::nullopt;
    const core::ByteView counts(*table);
    std::uint64_t packed = 0;
    for (std::uint64_t r = 0; r < rows; ++r) {
      packed += entry == 2 ? counts.u16_be(r * 2).value_or(0) : counts.u32_be(r * 4).value_or(0);
    }
    pos += rows * entry + packed;
  } else {
    return std::nullopt;
  }
  if (pos > end) return std::nullopt;
  return pos - start;
}

}  // namespace data_recovery::file_carver::detail
