// TAR (POSIX ustar, GNU and pax): a walk over the 512-byte member headers.
// Each header carries "ustar" at 257 and a checksum of its own bytes; its
// size field gives the member's data, in whole blocks after it. Two zero
// blocks end the archive; tar writes in records of 20 blocks, so the zero
// blocks that pad the last record follow, as far as they are zero.

#include <algorithm>
#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kRecord = 20 * kBlock;
constexpr std::size_t kChecksumAt = 148;
constexpr std::size_t kChecksumLength = 8;
constexpr std::size_t kSizeAt = 124;
constexpr std::size_t kSizeLength = 12;
constexpr std::size_t kTypeAt = 156;
constexpr std::size_t kMagicAt = 257;

// An octal field: optional leading spaces, digits, then NUL or spaces to its
// end. Nothing when it holds anything else or no digit.
std::optional<std::uint64_t> octal_field(const core::ByteView& header, std::size_t at, std::size_t length) {
  std::size_t i = 0;
  while (i < length && header.u8(at + i).value_or(0) == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < length; ++i) {
    const std::uint8_t c = header.u8(at + i).value_or(0);
    if (c < '0' || c > '7') break;
    value = value * 8 + (c - '0');  // at most 12 digits: 36 bits, no overflow
    ++digits;
  }
  for (; i < length; ++i) {
    const std::uint8_t c = header.u8(at + i).value_or(0);
    if (c != 0 && c != ' ') return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  return value;
}

// The size field: octal, or GNU's base-256 form (high bit of the first byte
// set) for sizes octal cannot hold; a negative base-256 size is refused.
std::optional<std::uint64_t> size_field(const core::ByteView& header) {
  const std::uint8_t first = header.u8(kSizeAt).value_or(0);
  if ((first & 0x80U) == 0) return octal_field(header, kSizeAt, kSizeLength);
  if ((first & 0x40U) != 0) return std::nullopt;
  std::uint64_t value = first & 0x3FU;
  for (std::size_t i = 1; i < kSizeLength; ++i) {
    if (value > (UINT64_MAX >> 8)) return std::nullopt;
    value = value << 8 | header.u8(kSizeAt + i).value_or(0);
  }
  return value;
}

// The header's checksum holds: the sum of its bytes with the checksum field
// counted as spaces, as unsigned bytes or (as some old tars wrote it) signed.
bool checksum_holds(const core::ByteView& header) {
  const auto stored = octal_field(header, kChecksumAt, kChecksumLength);
  if (!stored) return false;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const std::uint8_t c = i >= kChecksumAt && i < kChecksumAt + kChecksumLength ? ' ' : header.u8(i).value_or(0);
    unsigned_sum += c;
    signed_sum += static_cast<std::int8_t>(c);
  }
  return *stored == unsigned_sum || static_cast<std::int64_t>(*stored) == signed_sum;
}

bool all_zero(std::span<const std::uint8_t> block) {
  return std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; });
}

// Links, devices, directories and FIFOs have no data blocks, whatever their
// size field says.
bool has_data(std::uint8_t type) { return type < '1' || type > '6'; }

}  // namespace

std::optional<std::uint64_t> tar_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  if (start >= end) return std::nullopt;
  std::uint64_t at = start;
  std::uint64_t members = 0;
  while (true) {
    if (end - at < kBlock) return std::nullopt;
    const auto block = read_exactly(source, at, kBlock);
    if (!block) return std::nullopt;
    const core::ByteView header(*block);
    if (all_zero(*block)) {
      // The end: a second zero block must follow, after at least one member.
      if (members == 0 || end - at < 2 * kBlock) return std::nullopt;
      const auto second = read_exactly(source, at + kBlock, kBlock);
      if (!second || !all_zero(*second)) return std::nullopt;
      at += 2 * kBlock;
      break;
    }
    if (!header.starts_with_at(kMagicAt, "ustar") || !checksum_holds(header)) return std::nullopt;
    const auto size = size_field(header);
    if (!size || *size > kWalkLimit) return std::nullopt;
    std::uint64_t data = 0;
    if (has_data(header.u8(kTypeAt).value_or(0))) data = (*size + kBlock - 1) / kBlock * kBlock;
    const auto next = core::checked_add(at + kBlock, data);
    if (!next || *next > end) return std::nullopt;
    at = *next;
    ++members;
  }
  // The rest of the last record, one zero block at a time while there is one.
  const std::uint64_t record_end = std::min(start + (at - start + kRecord - 1) / kRecord * kRecord, end);
  if (record_end - at >= kBlock) {
    const auto padding = read_exactly(source, at, (record_end - at) / kBlock * kBlock);
    if (padding) {
      std::size_t zero = 0;
      while (zero < padding->size() &&
             all_zero(std::span<const std::uint8_t>(padding->data() + zero, static_cast<std::size_t>(kBlock)))) {
        zero += static_cast<std::size_t>(kBlock);
      }
      at += zero;
    }
  }
  return at - start;
}

}  // namespace data_recovery::file_carver::detail
