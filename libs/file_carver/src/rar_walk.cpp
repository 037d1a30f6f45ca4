// RAR 4 (the format of RAR 1.5 to 4.x) sizing by a walk over its blocks.
// After the 7-byte marker, each block begins with a header: its CRC (the low
// 16 bits of the CRC-32 of the rest of the header), its type, flags and
// size, and, when flag 0x8000 is set, the size of the data after the header
// (for file and service blocks, their packed size, with 32 more high bits
// when flag 0x0100 is set). The first block is the archive header; the
// archive ends with the end-of-archive block (type 7B). Archives whose
// headers are encrypted cannot be walked and are not carved. RAR 5 archives
// have a marker of their own and are walked in rar5_walk.cpp.

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kMarker = 7;
constexpr std::uint64_t kBaseHeader = 7;  // CRC, type, flags, size
constexpr std::uint8_t kArchiveHeader = 0x73;
constexpr std::uint8_t kFileHeader = 0x74;
constexpr std::uint8_t kServiceHeader = 0x7A;
constexpr std::uint8_t kEndOfArchive = 0x7B;
constexpr std::uint16_t kHasData = 0x8000;
constexpr std::uint16_t kLargeFile = 0x0100;
constexpr std::uint16_t kEncryptedHeaders = 0x0080;  // in the archive header's flags
// A file or service header's fixed part up to its name, and with the high
// halves of the packed and unpacked sizes.
constexpr std::uint64_t kFileFixed = 32;
constexpr std::uint64_t kFileFixedLarge = 40;

// The low 16 bits of the CRC-32 of the header after its own CRC field.
std::uint16_t header_crc(std::span<const std::uint8_t> header) {
  return static_cast<std::uint16_t>(crc32_of(header.subspan(2)) & 0xFFFFU);
}

}  // namespace

std::optional<std::uint64_t> rar4_size(const core::BlockSource& source, std::uint64_t start) {
  const auto marker = read_exactly(source, start, kMarker);
  constexpr std::uint8_t kSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};
  if (!marker || !core::ByteView(*marker).starts_with_at(0, kSignature)) return std::nullopt;

  const std::uint64_t end = walk_end(source, start);
  std::uint64_t at = start + kMarker;
  bool first = true;
  // Each block is at least 7 bytes long and the walk stops at `end`: at most
  // (end - start) / 7 turns.
  while (true) {
    if (end - at < kBaseHeader) return std::nullopt;
    const auto base = read_exactly(source, at, kBaseHeader);
    if (!base) return std::nullopt;
    const core::ByteView head(*base);
    const std::uint8_t type = head.u8(2).value_or(0);
    const std::uint16_t flags = head.u16(3).value_or(0);
    const std::uint64_t size = head.u16(5).value_or(0);
    if (type < kArchiveHeader || type > kEndOfArchive || (first != (type == kArchiveHeader))) return std::nullopt;
    if (size < kBaseHeader || size > end - at) return std::nullopt;
    const auto header = read_exactly(source, at, size);
    if (!header) return std::nullopt;
    const core::ByteView whole(*header);
    if (header_crc(*header) != whole.u16(0).value_or(0)) return std::nullopt;

    std::uint64_t data = 0;
    if ((flags & kHasData) != 0) {
      if (size < kBaseHeader + 4) return std::nullopt;
      data = whole.u32(7).value_or(0);
      if ((type == kFileHeader || type == kServiceHeader) && (flags & kLargeFile) != 0) {
        if (size < kFileFixedLarge) return std::nullopt;
        data |= std::uint64_t{whole.u32(kFileFixed).value_or(0)} << 32;
      }
    }
    if (type == kArchiveHeader && (flags & kEncryptedHeaders) != 0) return std::nullopt;
    const auto block_end = core::checked_add(at + size, data);
    if (!block_end || *block_end > end) return std::nullopt;
    at = *block_end;
    if (type == kEndOfArchive) return at - start;
    first = false;
  }
}

}  // namespace data_recovery::file_carver::detail
