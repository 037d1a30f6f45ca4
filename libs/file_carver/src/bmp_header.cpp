// BMP sizing by its file header (BITMAPFILEHEADER: "BM", the file size, two
// reserved words, the pixel array's offset) checked against the info header
// that follows it (BITMAPCOREHEADER of 12 bytes or BITMAPINFOHEADER and its
// later versions of 40 to 124 bytes).

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kFileHeader = 14;
// 14 + 40 = 54 bytes are asked for whichever info header follows; the last field used ends at byte
// 34.
constexpr std::uint64_t kHeadersRead = kFileHeader + 40;
constexpr std::uint32_t kCoreHeader = 12;
constexpr std::uint32_t kRgb = 0;
constexpr std::uint32_t kBitfields = 3;

// Every accepted size but 12 begins with the fields of the 40-byte header, so info_header needs
// only two layouts.
bool known_info_size(std::uint32_t size) {
  return size == kCoreHeader || size == 40 || size == 52 || size == 56 || size == 64 || size == 108 || size == 124;
}

bool known_depth(std::uint16_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Both layouts widened to one form: height is a row count without sign, and compression stays kRgb
// for the core header, which has no such field.
struct Image {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bits = 0;
  std::uint32_t compression = kRgb;
};

// Offsets count from the file's start, so 18 is 4 bytes into the info header. A field that cannot
// be read becomes 0, which bmp_size refuses for sizes, planes and depth.
std::optional<Image> info_header(const core::ByteView& view, std::uint32_t info_size) {
  Image image;
  if (info_size == kCoreHeader) {
    image.width = view.u16(18).value_or(0);
    image.height = view.u16(20).value_or(0);
    image.planes = view.u16(22).value_or(0);
    image.bits = view.u16(24).value_or(0);
    return image;
  }
  const auto width = static_cast<std::int32_t>(view.u32(18).value_or(0));
  const auto height = static_cast<std::int32_t>(view.u32(22).value_or(0));
  // INT32_MIN must go before the negation below, which would overflow on it.
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  image.width = static_cast<std::uint64_t>(width);
  image.height = static_cast<std::uint64_t>(height < 0 ? -height : height);  // negative: stored top-down
  image.planes = view.u16(26).value_or(0);
  image.bits = view.u16(28).value_or(0);
  image.compression = view.u32(30).value_or(0);
  return image;
}

}  // namespace

std::optional<std::uint64_t> bmp_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head = read_exactly(source, start, kHeadersRead);
  if (!head) return std::nullopt;
  const core::ByteView view(*head);
  if (!view.starts_with_at(0, "BM")) return std::nullopt;
  const std::uint64_t size = view.u32(2).value_or(0);
  // Both reserved words are tested as one value; the fallback of 1 makes a missing field fail.
  const std::uint32_t reserved = view.u32(6).value_or(1);
  const std::uint64_t pixels_at = view.u32(10).value_or(0);
  const std::uint32_t info_size = view.u32(14).value_or(0);
  if (reserved != 0 || !known_info_size(info_size) || size > kWalkLimit) return std::nullopt;
  // The pixels may start later than the headers' end, leaving room for a palette or masks. A file
  // size of 0 fails here too.
  if (pixels_at < kFileHeader + info_size || pixels_at >= size) return std::nullopt;
  const auto image = info_header(view, info_size);
  if (!image || image->width == 0 || image->height == 0 || image->planes != 1 || !known_depth(image->bits)) {
    return std::nullopt;
  }
  // For other compressions the dimensions do not give the array's length, so only its start is
  // checked.
  if (image->compression == kRgb || image->compression == kBitfields) {
    // Rows are padded to 4 bytes; the whole array must lie inside the file.
    const auto row_bits = core::checked_mul<std::uint64_t>(image->width, image->bits);
    if (!row_bits) return std::nullopt;
    // Width 3 at 24 bits is 72 bits: (72 + 31) / 32 * 4 = 12 bytes a row.
    const std::uint64_t stride = (*row_bits + 31) / 32 * 4;
    const auto array_end = core::checked_mul_add(stride, image->height, pixels_at);
    if (!array_end || *array_end > size) return std::nullopt;
  }
  // The declared size stands even when bytes follow the pixel array; it is not compared with the
  // source's end here.
  return size;
}

}  // namespace data_recovery::file_carver::detail
