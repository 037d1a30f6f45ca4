// XZ sizing by a walk over one stream: the 12-byte stream header (magic,
// flags, CRC-32 of the flags), blocks, the index and the 12-byte footer.
// Each block has a header (its size, flags, optional sizes, filter flags and
// a CRC-32), compressed data and padding to four bytes, then the check the
// stream flags name. Compressed data whose size the header leaves out is
// walked as LZMA2 chunks, whose headers carry their sizes. The index must
// list as many records as there were blocks and hold its CRC-32; the footer
// must give the index's size and repeat the stream flags.

#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kStreamHeader = 12;
constexpr std::uint64_t kFooter = 12;
constexpr std::uint64_t kLzma2 = 0x21;
constexpr std::uint8_t kCompressedSize = 0x40;
constexpr std::uint8_t kUncompressedSize = 0x80;
constexpr std::uint8_t kReservedBlockFlags = 0x3C;
// Check field sizes by check type.
constexpr std::array<std::uint8_t, 16> kCheckSizes = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

// A variable-length integer of at most 9 bytes at `pos`, moving `pos` past it.
std::optional<std::uint64_t> vli(ForwardReader& in, std::uint64_t& pos) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < 9; ++i) {
    const auto b = in.byte(pos++);
    if (!b) return std::nullopt;
    value |= std::uint64_t{*b & 0x7FU} << (7 * i);
    if ((*b & 0x80) == 0) {
      if (i != 0 && *b == 0) return std::nullopt;  // not the shortest encoding
      return value;
    }
  }
  return std::nullopt;
}

// The end of LZMA2 data from `pos`, or nothing when a chunk header is invalid.
std::optional<std::uint64_t> lzma2_end(ForwardReader& in, std::uint64_t pos) {
  while (true) {
    const auto control = in.byte(pos);
    if (!control) return std::nullopt;
    if (*control == 0x00) return pos + 1;
    const auto sizes = in.fixed<4>(pos + 1);
    if (!sizes) return std::nullopt;
    if (*control == 0x01 || *control == 0x02) {
      pos += 3 + (std::uint64_t{(*sizes)[0]} << 8 | (*sizes)[1]) + 1;
      continue;
    }
    if (*control < 0x80) return std::nullopt;
    const bool properties = ((*control >> 5) & 3U) >= 2;
    const std::uint64_t packed = (std::uint64_t{(*sizes)[2]} << 8 | (*sizes)[3]) + 1;
    pos += 5 + (properties ? 1 : 0) + packed;
  }
}

}  // namespace

std::optional<std::uint64_t> xz_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  const auto header = read_exactly(source, start, kStreamHeader);
  if (!header) return std::nullopt;
  const auto head = core::FixedBytes<kStreamHeader>::first_of(*header);
  constexpr std::uint8_t kMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
  if (!head || !head->view().starts_with_at(0, kMagic)) return std::nullopt;
  const std::uint8_t check_type = head->u8<7>();
  if (head->u8<6>() != 0 || check_type > 0x0F) return std::nullopt;
  if (crc32_of(head->bytes().subspan<6, 2>()) != head->u32<8>()) return std::nullopt;
  const std::uint64_t check_size = kCheckSizes[check_type];

  std::uint64_t pos = start + kStreamHeader;
  std::uint64_t blocks = 0;
  while (true) {
    const auto size_byte = in.byte(pos);
    if (!size_byte) return std::nullopt;
    if (*size_byte == 0) break;  // the index begins
    const std::uint64_t header_size = (std::uint64_t{*size_byte} + 1) * 4;
    const auto block_header = read_exactly(source, pos, header_size);
    if (!block_header) return std::nullopt;
    const core::ByteView view(*block_header);
    if (crc32_of(view.bytes().first(header_size - 4)) != view.u32(header_size - 4)) return std::nullopt;
    const std::uint8_t flags = (*block_header)[1];
    if ((flags & kReservedBlockFlags) != 0) return std::nullopt;
    std::uint64_t at = pos + 2;
    std::optional<std::uint64_t> compressed;
    if ((flags & kCompressedSize) != 0) {
      compressed = vli(in, at);
      if (!compressed || *compressed == 0) return std::nullopt;
    }
    if ((flags & kUncompressedSize) != 0 && !vli(in, at)) return std::nullopt;
    std::uint64_t last_filter = 0;
    for (unsigned f = 0; f <= (flags & 3U); ++f) {
      const auto id = vli(in, at);
      const auto properties = vli(in, at);
      if (!id || !properties || *properties > header_size) return std::nullopt;
      at += *properties;
      last_filter = *id;
    }
    if (at > pos + header_size - 4) return std::nullopt;
    const std::uint64_t data_at = pos + header_size;
    std::uint64_t data_end = 0;
    if (compressed) {
      if (*compressed > end - data_at) return std::nullopt;
      data_end = data_at + *compressed;
    } else {
      if (last_filter != kLzma2) return std::nullopt;
      const auto walked = lzma2_end(in, data_at);
      if (!walked) return std::nullopt;
      data_end = *walked;
    }
    const std::uint64_t padded = data_end + ((4 - (data_end - pos) % 4) % 4);
    pos = padded + check_size;
    if (pos >= end) return std::nullopt;
    ++blocks;
  }

  // The index: its indicator, the record count, the records, padding and CRC-32.
  const std::uint64_t index_at = pos;
  std::uint64_t at = pos + 1;
  const auto records = vli(in, at);
  if (!records || *records != blocks) return std::nullopt;
  for (std::uint64_t r = 0; r < *records; ++r) {
    if (!vli(in, at) || !vli(in, at)) return std::nullopt;
  }
  at += (4 - (at - index_at) % 4) % 4;
  const std::uint64_t index_size = at + 4 - index_at;
  if (index_size > end - index_at) return std::nullopt;
  const auto index = read_exactly(source, index_at, index_size);
  if (!index) return std::nullopt;
  const core::ByteView index_view(*index);
  if (crc32_of(index_view.bytes().first(index_size - 4)) != index_view.u32(index_size - 4)) return std::nullopt;

  const std::uint64_t footer_at = index_at + index_size;
  const auto footer_bytes = read_exactly(source, footer_at, kFooter);
  if (!footer_bytes) return std::nullopt;
  const auto footer = core::FixedBytes<kFooter>::first_of(*footer_bytes);
  if (!footer || !footer->view().starts_with_at(10, "YZ")) return std::nullopt;
  if (crc32_of(footer->bytes().subspan<4, 6>()) != footer->u32<0>()) return std::nullopt;
  if ((std::uint64_t{footer->u32<4>()} + 1) * 4 != index_size) return std::nullopt;
  if (footer->u8<8>() != head->u8<6>() || footer->u8<9>() != head->u8<7>()) return std::nullopt;
  const std::uint64_t size = footer_at + kFooter - start;
  if (size > kWalkLimit) return std::nullopt;
  return size;
}

}  // namespace data_recovery::file_carver::detail
