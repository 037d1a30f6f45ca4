// ICO and CUR sizing by the image directory: a 6-byte header (reserved 0,
// type 1 for icons or 2 for cursors, the image count) and one 16-byte entry
// per image (width, height, colour count, reserved 0, planes and bit count,
// or a cursor's hotspot, the image's size and offset). The file ends at the
// furthest image end. The header's first two bytes are zeros, which fill
// real disks, so a candidate is taken only when every entry holds and every
// image starts as a PNG or a BITMAPINFOHEADER of the entry's dimensions.

#include <algorithm>
#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kHeader = 6;
constexpr std::uint64_t kEntry = 16;
// The count is a 16-bit field, but no icon writer stores more than this many images.
constexpr std::uint64_t kMostImages = 255;
constexpr std::uint64_t kBitmapHeader = 40;
constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// A PNG's signature, IHDR length and type, width and height.
constexpr std::uint64_t kPngHead = 24;

// A directory width or height: 0 stands for 256 (or more, for a PNG image).
std::uint32_t entry_dimension(std::uint8_t stored) { return stored == 0 ? 256U : stored; }

bool bit_count_known(std::uint64_t bits) {
  return bits == 0 || bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Whether the image at `at` of `size` bytes starts as the entry describes:
// a PNG whose IHDR has the entry's dimensions, or a BITMAPINFOHEADER of the
// entry's width and its height (or twice that, with the AND mask).
bool image_holds(const core::BlockSource& source, std::uint64_t at, std::uint64_t size, std::uint32_t width,
                 std::uint32_t height) {
  const std::uint64_t want = std::min(size, kBitmapHeader);
  const auto head = read_exactly(source, at, want);
  if (!head) return false;
  const core::ByteView view(*head);
  if (size >= kPngHead && view.starts_with_at(0, kPngSignature)) {
    if (!view.starts_with_at(12, std::string_view("IHDR"))) return false;
    const std::uint32_t png_width = view.u32_be(16).value_or(0);
    const std::uint32_t png_height = view.u32_be(20).value_or(0);
    // A stored 0 names 256 or more; a PNG icon may be larger than 256.
    const auto matches = [](std::uint32_t png, std::uint32_t entry) {
      return entry == 256 ? png >= 256 && png <= 65'536 : png == entry;
    };
    return matches(png_width, width) && matches(png_height, height);
  }
  if (size < kBitmapHeader || view.u32(0).value_or(0) != kBitmapHeader) return false;
  const std::uint32_t bmp_width = view.u32(4).value_or(0);
  const std::uint32_t bmp_height = view.u32(8).value_or(0);
  const std::uint64_t planes = view.u16(12).value_or(0);
  const std::uint64_t bits = view.u16(14).value_or(0);
  return bmp_width == width && (bmp_height == 2 * height || bmp_height == height) && planes == 1 && bits != 0 &&
         bit_count_known(bits);
}

}  // namespace

namespace {

std::optional<std::uint64_t> icon_directory_size(const core::BlockSource& source, std::uint64_t start,
                                                 std::uint64_t want_type) {
  const auto header = read_exactly(source, start, kHeader);
  if (!header) return std::nullopt;
  const core::ByteView head(*header);
  const std::uint64_t type = head.u16(2).value_or(0);
  const std::uint64_t count = head.u16(4).value_or(0);
  if (head.u16(0).value_or(1) != 0 || type != want_type || count == 0 || count > kMostImages) {
    return std::nullopt;
  }
  const bool cursor = type == 2;
  const std::uint64_t directory_end = kHeader + count * kEntry;
  const auto directory = read_exactly(source, start + kHeader, count * kEntry);
  if (!directory) return std::nullopt;
  const core::ByteView entries(*directory);

  // Every entry is checked before any image is read.
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  std::array<Image, kMostImages> images{};
  std::uint64_t end = directory_end;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t e = i * kEntry;
    Image& image = images[i];
    image.width = entry_dimension(entries.u8(e).value_or(0));
    image.height = entry_dimension(entries.u8(e + 1).value_or(0));
    const std::uint64_t reserved = entries.u8(e + 3).value_or(1);
    const std::uint64_t planes_or_x = entries.u16(e + 4).value_or(0);
    const std::uint64_t bits_or_y = entries.u16(e + 6).value_or(0);
    image.size = entries.u32(e + 8).value_or(0);
    image.offset = entries.u32(e + 12).value_or(0);
    if (reserved != 0) return std::nullopt;
    // An icon's planes and bit count; a cursor's hotspot lies inside its image.
    if (cursor ? planes_or_x >= image.width || bits_or_y >= image.height
               : planes_or_x > 1 || !bit_count_known(bits_or_y)) {
      return std::nullopt;
    }
    const auto image_end = core::checked_add(image.offset, image.size);
    if (image.size == 0 || image.offset < directory_end || !image_end || *image_end > kWalkLimit) return std::nullopt;
    end = std::max(end, *image_end);
  }
  if (end > source.size() - std::min(source.size(), start)) return std::nullopt;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Image& image = images[i];
    if (!image_holds(source, start + image.offset, image.size, image.width, image.height)) return std::nullopt;
  }
  return end;
}

}  // namespace

std::optional<std::uint64_t> ico_size(const core::BlockSource& source, std::uint64_t start) {
  return icon_directory_size(source, start, 1);
}

std::optional<std::uint64_t> cur_size(const core::BlockSource& source, std::uint64_t start) {
  return icon_directory_size(source, start, 2);
}

}  // namespace data_recovery::file_carver::detail
