// GZIP sizing by inflating: each member is a 10-byte header (1F 8B, method 8,
// flags, time, extra flags, system), the optional extra field, name, comment
// and header CRC its flags announce, a deflate stream inflated to its end,
// and an 8-byte trailer with the CRC-32 and the length (modulo 2^32) of what
// it inflated to, both checked. Members that follow at once belong to the file;
// one that begins there but does not hold leaves the file unlisted.

#include <zlib.h>

#include <array>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kHeader = 10;
constexpr std::uint64_t kTrailer = 8;
constexpr std::uint8_t kHeaderCrc = 0x02;
constexpr std::uint8_t kExtra = 0x04;
constexpr std::uint8_t kName = 0x08;
constexpr std::uint8_t kComment = 0x10;
constexpr std::uint8_t kReserved = 0xE0;
// Inflating stops after this many output bytes per input byte on average: a
// member that inflates further is not carved (deflate's own ceiling is 1032).
constexpr std::uint64_t kMostRatio = 1'032;
// A name or comment longer than this is not one.
constexpr std::uint64_t kLongestText = 65'536;
constexpr std::size_t kInput = 65'536;
constexpr std::size_t kOutput = 262'144;
// The first read of a member's deflate data: most candidates that are not
// members fail within a few bytes, so a flood of headers reads little each.
constexpr std::size_t kFirstInput = 256;

// Steps over a zero-terminated field; the position after its zero, or nothing.
std::optional<std::uint64_t> skip_text(ForwardReader& in, std::uint64_t pos) {
  for (std::uint64_t n = 0; n < kLongestText; ++n) {
    const auto b = in.byte(pos + n);
    if (!b) return std::nullopt;
    if (*b == 0) return pos + n + 1;
  }
  return std::nullopt;
}

// The end of the member at `pos`, or nothing when it does not hold.
std::optional<std::uint64_t> member_end(const core::BlockSource& source, std::uint64_t pos, std::uint64_t end) {
  ForwardReader in(source, end);
  const auto head = in.fixed<kHeader>(pos);
  if (!head) return std::nullopt;
  const std::uint8_t flags = (*head)[3];
  if ((*head)[0] != 0x1F || (*head)[1] != 0x8B || (*head)[2] != 8 || (flags & kReserved) != 0) return std::nullopt;
  std::uint64_t at = pos + kHeader;
  if ((flags & kExtra) != 0) {
    const auto length = in.fixed<2>(at);
    if (!length) return std::nullopt;
    at += 2 + (std::uint64_t{(*length)[1]} << 8 | (*length)[0]);
  }
  for (const std::uint8_t text : {kName, kComment}) {
    if ((flags & text) == 0) continue;
    const auto after = skip_text(in, at);
    if (!after) return std::nullopt;
    at = *after;
  }
  if ((flags & kHeaderCrc) != 0) at += 2;
  if (at >= end) return std::nullopt;

  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
  // The buffers are the thread's, kept between members: a candidate costs what
  // it reads and inflates, not the clearing of a fresh 320 KiB.
  thread_local std::vector<std::uint8_t> input(kInput);
  thread_local std::vector<std::uint8_t> output(kOutput);
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t produced = 0;
  std::uint64_t consumed_to = at;  // the input read so far ends here
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      if (consumed_to >= end) break;
      const std::size_t piece = consumed_to == at ? kFirstInput : kInput;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(end - consumed_to, piece));
      auto read = source.read_at(consumed_to, std::span<std::uint8_t>(input.data(), want));
      if (!read || read->bytes_read == 0) break;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(std::min(read->bytes_read, want));
      consumed_to += stream.avail_in;
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    status = inflate(&stream, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const std::size_t got = output.size() - stream.avail_out;
    crc = crc32(crc, output.data(), static_cast<uInt>(got));
    produced += got;
    if (produced / kMostRatio > consumed_to - at + kInput) break;
  }
  const std::uint64_t stream_end = consumed_to - stream.avail_in;
  inflateEnd(&stream);
  if (status != Z_STREAM_END || end - stream_end < kTrailer) return std::nullopt;
  const auto trailer = in.fixed<kTrailer>(stream_end);
  if (!trailer) return std::nullopt;
  const core::ByteView view(*trailer);
  if (view.u32(0) != static_cast<std::uint32_t>(crc) || view.u32(4) != static_cast<std::uint32_t>(produced)) {
    return std::nullopt;
  }
  return stream_end + kTrailer;
}

}  // namespace

std::optional<std::uint64_t> gzip_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  auto pos = member_end(source, start, end);
  if (!pos) return std::nullopt;
  while (true) {
    if (auto next = member_end(source, *pos, end)) {
      pos = next;
      continue;
    }
    // A member that begins but does not hold (cut by the source's end, or
    // damaged) leaves the file unlisted rather than carved short.
    const auto head = read_exactly(source, *pos, 3);
    if (head && (*head)[0] == 0x1F && (*head)[1] == 0x8B && (*head)[2] == 8) return std::nullopt;
    return *pos - start;
  }
}

}  // namespace data_recovery::file_carver::detail
