// RAR 5 sizing by a walk over its headers. After the 8-byte marker, each
// header begins with the CRC-32 of the rest of the header, then its size
// (the bytes after the size field), its type and flags, the size of its
// extra area (when flag 0x0001 is set) and of its data area (flag 0x0002),
// and the fields of its type; the data area follows the header. Sizes,
// types and flags are variable-length integers: 7 bits a byte, low bits
// first, the top bit set on every byte but the last. The first header is
// the main archive header; the archive ends with the end-of-archive header.
//
// Archives whose headers are encrypted (an encryption header in place of the
// main archive header) cannot be walked and are not carved. A part of a
// multi-volume set is carved as a file of its own, from its marker to its
// end-of-archive header, whether or not that header says another part
// follows: the parts are what a set is rejoined from. A self-extracting
// archive is carved from its marker; the program before it is not part of
// the archive.

#include <algorithm>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kMarker = 8;
constexpr std::uint64_t kCrc = 4;
constexpr std::size_t kMostVintBytes = 10;  // 70 bits hold the 64 of a value
// The size field is at most three bytes long, so a header holds at most
// 2 MiB less one byte after it.
constexpr std::uint64_t kMostHeader = (std::uint64_t{1} << 21) - 1;
// The CRC, a one-byte size and the type and flags: the shortest header.
constexpr std::uint64_t kShortestHeader = kCrc + 3;

constexpr std::uint64_t kMainHeader = 1;
constexpr std::uint64_t kFileHeader = 2;
constexpr std::uint64_t kServiceHeader = 3;
constexpr std::uint64_t kEndOfArchive = 5;
constexpr std::uint64_t kHasExtra = 0x0001;
constexpr std::uint64_t kHasData = 0x0002;
constexpr std::uint64_t kHasVolumeNumber = 0x0002;  // in the main archive header's own flags

// A variable-length integer read from a view, one field after another.
class Fields {
 public:
  explicit Fields(core::ByteView bytes) : bytes_(bytes) {}

  // The integer at the current place, or nothing when it runs past the view,
  // past ten bytes, or past 64 bits.
  std::optional<std::uint64_t> vint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < kMostVintBytes; ++i) {
      const auto byte = bytes_.u8(at_ + i);
      if (!byte) return std::nullopt;
      const std::uint64_t bits = *byte & 0x7FU;
      // The tenth byte holds the 64th bit alone.
      if (i == kMostVintBytes - 1 && bits > 1) return std::nullopt;
      value |= bits << (7 * i);
      if ((*byte & 0x80U) == 0) {
        at_ += i + 1;
        return value;
      }
    }
    return std::nullopt;
  }

  [[nodiscard]] std::size_t at() const { return at_; }

 private:
  core::ByteView bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::uint64_t> rar5_size(const core::BlockSource& source, std::uint64_t start) {
  const auto marker = read_exactly(source, start, kMarker);
  constexpr std::uint8_t kSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
  if (!marker || !core::ByteView(*marker).starts_with_at(0, kSignature)) return std::nullopt;

  const std::uint64_t end = walk_end(source, start);
  std::uint64_t at = start + kMarker;
  bool first = true;
  // Each header is at least 7 bytes long and the walk stops at `end`: at most
  // (end - start) / 7 turns.
  while (true) {
    if (end - at < kShortestHeader) return std::nullopt;
    // The CRC and the size field, as far as the walk may read.
    const auto lead = read_exactly(source, at, std::min<std::uint64_t>(kCrc + kMostVintBytes, end - at));
    const auto after_crc = lead ? core::ByteView(*lead).from(kCrc) : std::nullopt;
    if (!after_crc) return std::nullopt;
    Fields size_field(*after_crc);
    const auto size = size_field.vint();
    // A header holds at least its type and flags.
    if (!size || *size < 2 || *size > kMostHeader) return std::nullopt;
    const std::uint64_t header_length = kCrc + size_field.at() + *size;
    if (header_length > end - at) return std::nullopt;
    const auto header = read_exactly(source, at, header_length);
    if (!header) return std::nullopt;
    const core::ByteView whole(*header);
    const auto covered = whole.from(kCrc);
    if (!covered || crc32_of(covered->bytes()) != whole.u32(0).value_or(0)) return std::nullopt;

    // The fields after the size; the extra area is the header's last bytes.
    const auto body = whole.from(kCrc + size_field.at());
    if (!body) return std::nullopt;
    Fields fields(*body);
    const auto type = fields.vint();
    const auto flags = fields.vint();
    if (!type || !flags) return std::nullopt;
    std::uint64_t extra = 0;
    std::uint64_t data = 0;
    if ((*flags & kHasExtra) != 0) {
      const auto e = fields.vint();
      if (!e) return std::nullopt;
      extra = *e;
    }
    if ((*flags & kHasData) != 0) {
      const auto d = fields.vint();
      if (!d) return std::nullopt;
      data = *d;
    }
    // The main header's archive flags and volume number, and the end header's
    // flags, lie before the extra area.
    if (first != (*type == kMainHeader)) return std::nullopt;
    if (*type == kMainHeader) {
      const auto archive_flags = fields.vint();
      if (!archive_flags) return std::nullopt;
      if ((*archive_flags & kHasVolumeNumber) != 0 && !fields.vint()) return std::nullopt;
    } else if (*type == kEndOfArchive) {
      if (!fields.vint()) return std::nullopt;
    } else if (*type != kFileHeader && *type != kServiceHeader) {
      // An encryption header, or a type of no kind.
      return std::nullopt;
    }
    if (extra > body->size() - fields.at()) return std::nullopt;

    const auto block_end = core::checked_add(at + header_length, data);
    if (!block_end || *block_end > end) return std::nullopt;
    at = *block_end;
    if (*type == kEndOfArchive) return at - start;
    first = false;
  }
}

}  // namespace data_recovery::file_carver::detail
