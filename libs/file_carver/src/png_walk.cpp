// PNG sizing by a walk over its chunks. After the 8-byte signature each chunk
// is its data's length (4 bytes, big-endian, at most 2^31 - 1), its type (four
// ASCII letters), the data and a CRC-32 over the type and the data. The first
// chunk is the 13-byte image header IHDR; the file ends with the empty chunk
// IEND. A chunk whose CRC does not hold is damage, and the file is not
// carved.

#include <zlib.h>

#include <cstring>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

// The largest PNG carved, counted from its signature.
constexpr std::uint64_t kPngLimit = 20'971'520;  // 20 MiB
constexpr std::uint8_t kSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint64_t kChunkHead = 8;  // length and type
constexpr std::uint64_t kChunkCrc = 4;
constexpr std::uint32_t kLongestChunk = 0x7FFF'FFFF;
constexpr std::uint32_t kHeaderLength = 13;

bool is_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

bool is_type(std::span<const std::uint8_t, 8> head, const char (&name)[5]) {
  return std::memcmp(head.data() + 4, name, 4) == 0;
}

// The CRC-32 of the chunk type in `head` and the `length` data bytes at
// `data`, or nothing when a byte cannot be had.
std::optional<std::uint32_t> chunk_crc(ForwardReader& in, std::span<const std::uint8_t, 8> head, std::uint64_t data,
                                       std::uint64_t length) {
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, head.data() + 4, 4);
  while (length != 0) {
    // Pieces of a window at most, which fits uInt.
    const auto piece = in.run(data, static_cast<std::size_t>(std::min<std::uint64_t>(length, 65'536)));
    if (piece.empty()) return std::nullopt;
    crc = crc32(crc, piece.data(), static_cast<uInt>(piece.size()));
    data += piece.size();
    length -= piece.size();
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::optional<std::uint64_t> png_size(const core::BlockSource& source, std::uint64_t start) {
  if (start >= source.size()) return std::nullopt;
  const std::uint64_t end = source.size() - start < kPngLimit ? source.size() : start + kPngLimit;
  ForwardReader in(source, end);
  const auto signature = in.fixed<8>(start);
  if (!signature || !core::ByteView(*signature).starts_with_at(0, kSignature)) return std::nullopt;
  std::uint64_t at = start + sizeof kSignature;
  bool first = true;
  // Each chunk is at least 12 bytes long and the walk stops at `end`.
  while (true) {
    const auto raw = in.fixed<kChunkHead>(at);
    if (!raw) return std::nullopt;
    const core::FixedBytes<kChunkHead> head(*raw);
    const std::uint32_t length = head.u32_be<0>();
    if (length > kLongestChunk || !is_letter(head.u8<4>()) || !is_letter(head.u8<5>()) || !is_letter(head.u8<6>()) ||
        !is_letter(head.u8<7>())) {
      return std::nullopt;
    }
    const bool header = is_type(head.bytes(), "IHDR");
    if (first != header || (header && length != kHeaderLength)) return std::nullopt;
    const auto chunk_end = core::checked_add<std::uint64_t>(at, kChunkHead + length + kChunkCrc);
    if (!chunk_end || *chunk_end > end) return std::nullopt;
    const auto crc = chunk_crc(in, head.bytes(), at + kChunkHead, length);
    const auto stored = in.fixed<kChunkCrc>(at + kChunkHead + length);
    if (!crc || !stored) return std::nullopt;
    // Sectors the disk could not give are zeros here: a chunk over them is
    // taken on its length and type, as its CRC cannot judge bytes never read.
    if (core::FixedBytes<kChunkCrc>(*stored).u32_be<0>() != *crc &&
        source.unreadable_in(core::ByteInterval{at, *chunk_end}).empty()) {
      return std::nullopt;
    }
    if (is_type(head.bytes(), "IEND")) return length == 0 ? std::optional(*chunk_end - start) : std::nullopt;
    at = *chunk_end;
    first = false;
  }
}

}  // namespace data_recovery::file_carver::detail
