// BZIP2 sizing: a stream is "BZh", the block size digit 1-9, then blocks
// that each begin with the 48-bit magic 314159265359 and, after the last, the
// end-of-stream magic 177245385090 and the combined CRC (32 bits), padded to
// a whole byte. Blocks are bit-aligned and carry no length, so the end is
// found by searching the bits for the end-of-stream magic. Streams that
// follow at once (as parallel compressors write them) belong to the file.

#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kStreamHeader = 4;
constexpr std::uint64_t kBlockMagic = 0x314159265359ULL;
constexpr std::uint64_t kEndMagic = 0x177245385090ULL;
constexpr std::uint64_t kMagicMask = (1ULL << 48) - 1;
constexpr std::uint64_t kCrcBits = 32;

// True when a stream header and the first block's (or the end's) magic are at `pos`.
bool stream_at(ForwardReader& in, std::uint64_t pos) {
  const auto head = in.fixed<kStreamHeader + 6>(pos);
  if (!head || (*head)[0] != 'B' || (*head)[1] != 'Z' || (*head)[2] != 'h') return false;
  if ((*head)[3] < '1' || (*head)[3] > '9') return false;
  std::uint64_t magic = 0;
  for (std::size_t i = kStreamHeader; i < head->size(); ++i) magic = magic << 8 | (*head)[i];
  return magic == kBlockMagic || magic == kEndMagic;
}

// The end of the stream at `pos` (the byte after its padded CRC), or nothing.
std::optional<std::uint64_t> stream_end(ForwardReader& in, std::uint64_t pos) {
  if (!stream_at(in, pos)) return std::nullopt;
  // A sliding window of the last 64 bits read; the magic ends at each bit.
  std::uint64_t window = 0;
  std::uint64_t bits = 0;  // bits read since the stream header
  for (std::uint64_t at = pos + kStreamHeader;; ++at) {
    const auto b = in.byte(at);
    if (!b) return std::nullopt;
    for (int k = 7; k >= 0; --k) {
      window = window << 1 | ((*b >> k) & 1U);
      ++bits;
      if (bits >= 48 && (window & kMagicMask) == kEndMagic) {
        // The CRC's 32 bits follow; the stream ends at the byte holding its last bit.
        const std::uint64_t last_bit = (at - pos - kStreamHeader) * 8 + static_cast<std::uint64_t>(7 - k) + kCrcBits;
        return pos + kStreamHeader + last_bit / 8 + 1;
      }
    }
  }
}

}  // namespace

std::optional<std::uint64_t> bzip2_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  auto pos = stream_end(in, start);
  if (!pos) return std::nullopt;
  while (stream_at(in, *pos)) {
    // A stream that begins but does not end leaves the file unlisted.
    pos = stream_end(in, *pos);
    if (!pos) return std::nullopt;
  }
  // The CRC must lie inside what could be read.
  if (*pos > end) return std::nullopt;
  return *pos - start;
}

}  // namespace data_recovery::file_carver::detail
