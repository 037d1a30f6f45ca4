// Ogg sizing by a walk over its pages: "OggS", version 0, the header type
// (continued, first page of a stream, last page of a stream), granule
// position, stream serial, page sequence, CRC and the segment table, whose
// lacing values add up to the body. Each page's CRC must hold. The file
// begins with a stream's first page and ends with the page that ends the last
// stream still open.

#include <algorithm>
#include <array>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kPageHeader = 27;
constexpr std::uint8_t kContinued = 0x01;
constexpr std::uint8_t kFirstPage = 0x02;
constexpr std::uint8_t kLastPage = 0x04;
// More streams than this open at once is not a media file.
constexpr std::size_t kMostStreams = 64;

// The Ogg CRC: polynomial 04C11DB7, most significant bit first, no reflection,
// starting at zero.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000U) != 0 ? (r << 1) ^ 0x04C11DB7U : r << 1;
    table[i] = r;
  }
  return table;
}
constexpr auto kCrcTable = make_table();

// The CRC of a page with its CRC field (bytes 22-25) taken as zero.
std::uint32_t page_crc(std::span<const std::uint8_t> page) {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page.size(); ++i) {
    const std::uint8_t b = i >= 22 && i < 26 ? 0 : page[i];
    crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFFU];
  }
  return crc;
}

}  // namespace

std::optional<std::uint64_t> ogg_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  std::vector<std::uint32_t> open;
  std::uint64_t pos = start;
  bool first = true;
  while (true) {
    if (end - pos < kPageHeader) return std::nullopt;
    const auto header = read_exactly(source, pos, kPageHeader);
    if (!header) return std::nullopt;
    const auto page_head = core::FixedBytes<kPageHeader>::first_of(*header);
    if (!page_head || !page_head->view().starts_with_at(0, "OggS") || page_head->u8<4>() != 0) return std::nullopt;
    const std::uint8_t type = page_head->u8<5>();
    if ((type & ~(kContinued | kFirstPage | kLastPage)) != 0) return std::nullopt;
    const std::uint64_t segments = page_head->u8<26>();
    const auto table = read_exactly(source, pos + kPageHeader, segments);
    if (!table) return std::nullopt;
    std::uint64_t body = 0;
    for (const std::uint8_t lace : *table) body += lace;
    const std::uint64_t page_size = kPageHeader + segments + body;  // at most 65,307 bytes
    if (page_size > end - pos) return std::nullopt;
    const auto page = read_exactly(source, pos, page_size);
    if (!page || page_crc(*page) != page_head->u32<22>()) return std::nullopt;
    const std::uint32_t serial = page_head->u32<14>();
    const bool known = std::find(open.begin(), open.end(), serial) != open.end();
    if ((type & kFirstPage) != 0) {
      // A stream opens once, and only in the file's first pages (streams are
      // multiplexed from the start).
      if (known || (!first && open.empty()) || open.size() >= kMostStreams) return std::nullopt;
      open.push_back(serial);
    } else if (!known) {
      return std::nullopt;
    }
    first = false;
    pos += page_size;
    if ((type & kLastPage) != 0) {
      std::erase(open, serial);
      if (open.empty()) return pos - start;
    }
  }
}

}  // namespace data_recovery::file_carver::detail
