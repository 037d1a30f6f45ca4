// 7z sizing by its signature header: the six signature bytes, the format
// version, the CRC of the next 20 bytes, and those bytes: the offset of the
// next header from the end of the signature header, its size and its CRC.
// The archive ends with the next header.

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kSignatureHeader = 32;
constexpr std::uint8_t kHeader = 0x01;         // a plain header
constexpr std::uint8_t kEncodedHeader = 0x17;  // a header packed as a stream

}  // namespace

std::optional<std::uint64_t> sevenzip_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head = read_exactly(source, start, kSignatureHeader);
  if (!head) return std::nullopt;
  const auto fixed = core::FixedBytes<kSignatureHeader>::first_of(*head);
  if (!fixed) return std::nullopt;
  constexpr std::uint8_t kSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
  if (!fixed->view().starts_with_at(0, kSignature) || fixed->u8<6>() != 0) return std::nullopt;
  if (crc32_of(fixed->bytes().subspan<12, 20>()) != fixed->u32<8>()) return std::nullopt;
  const std::uint64_t next_offset = fixed->u64<12>();
  const std::uint64_t next_size = fixed->u64<20>();
  if (next_size == 0 || next_size > kWalkLimit || next_offset > kWalkLimit) return std::nullopt;
  const std::uint64_t size = kSignatureHeader + next_offset + next_size;  // each term below the limit: no wrap
  if (size > kWalkLimit) return std::nullopt;
  const auto next = read_exactly(source, start + kSignatureHeader + next_offset, next_size);
  if (!next || crc32_of(*next) != fixed->u32<28>()) return std::nullopt;
  if ((*next)[0] != kHeader && (*next)[0] != kEncodedHeader) return std::nullopt;
  return size;
}

}  // namespace data_recovery::file_carver::detail
