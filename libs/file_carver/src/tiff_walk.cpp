// TIFF sizing by a walk over its image file directories: the header ("II*\0"
// little endian or "MM\0*" big endian, then the first IFD's offset), each IFD
// a count, 12-byte entries (tag, type, count, value or offset) and the next
// IFD's offset. The file ends at the furthest of the IFDs, the values stored
// outside them, and the strips or tiles the offset and byte-count tags name.
// EXIF, GPS and sub-IFDs are walked as IFDs too.

#include <algorithm>
#include <array>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kHeader = 8;
constexpr std::uint64_t kEntry = 12;
// Directories with more entries or files with more directories are not
// images a camera, a scanner or an editor writes.
constexpr std::uint64_t kMostEntries = 1'024;
constexpr std::size_t kMostDirectories = 256;
constexpr std::uint16_t kWidth = 256;
constexpr std::uint16_t kHeight = 257;
constexpr std::uint16_t kStripOffsets = 273;
constexpr std::uint16_t kStripByteCounts = 279;
constexpr std::uint16_t kTileOffsets = 324;
constexpr std::uint16_t kTileByteCounts = 325;
constexpr std::uint16_t kSubIfds = 330;
constexpr std::uint16_t kExifIfd = 34665;
constexpr std::uint16_t kGpsIfd = 34853;

// Bytes per value of each field type 1..13 (0 for an unknown type).
std::uint64_t type_size(std::uint16_t type) {
  constexpr std::array<std::uint8_t, 14> kSizes = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
  return type < kSizes.size() ? kSizes[type] : 0;
}

class Walk {
 public:
  Walk(const core::BlockSource& source, std::uint64_t start, bool big)
      : source_(source), start_(start), end_(walk_end(source, start) - start), big_(big) {}

  std::optional<std::uint64_t> run(std::uint64_t first_ifd) {
    pending_.push_back(first_ifd);
    bool first = true;
    while (!pending_.empty()) {
      const std::uint64_t at = pending_.back();
      pending_.pop_back();
      if (std::find(seen_.begin(), seen_.end(), at) != seen_.end()) continue;
      if (seen_.size() >= kMostDirectories) return std::nullopt;
      seen_.push_back(at);
      if (!directory(at, first)) return std::nullopt;
      first = false;
    }
    return furthest_;
  }

 private:
  [[nodiscard]] std::uint64_t u16(core::ByteView v, std::size_t at) const {
    return big_ ? v.u16_be(at).value_or(0) : v.u16(at).value_or(0);
  }
  [[nodiscard]] std::uint64_t u32(core::ByteView v, std::size_t at) const {
    return big_ ? v.u32_be(at).value_or(0) : v.u32(at).value_or(0);
  }

  // Marks [at, at + length) of the file as used; false when it leaves the walk.
  bool reach(std::uint64_t at, std::uint64_t length) {
    const auto until = core::checked_add(at, length);
    if (!until || *until > end_) return false;
    furthest_ = std::max(furthest_, *until);
    return true;
  }

  // The values of an entry (SHORT or LONG), read from the file when they do
  // not fit in the entry.
  std::optional<std::vector<std::uint64_t>> values(core::ByteView entry) {
    const auto type = static_cast<std::uint16_t>(u16(entry, 2));
    const std::uint64_t count = u32(entry, 4);
    const std::uint64_t width = type == 3 ? 2 : type == 4 || type == 13 ? 4 : 0;
    if (width == 0 || count == 0 || count > end_ / width) return std::nullopt;
    std::vector<std::uint8_t> stored;
    core::ByteView view = entry.sub(8, 4).value_or(core::ByteView());
    if (count * width > 4) {
      auto read = read_exactly(source_, start_ + u32(entry, 8), count * width);
      if (!read) return std::nullopt;
      stored = std::move(*read);
      view = core::ByteView(stored);
    }
    std::vector<std::uint64_t> out(static_cast<std::size_t>(count), 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = width == 2 ? u16(view, i * 2) : u32(view, i * 4);
    }
    return out;
  }

  // The extent of strips or tiles: each offset with its byte count.
  bool pieces(const std::vector<std::uint64_t>& offsets, const std::vector<std::uint64_t>& counts) {
    if (offsets.size() != counts.size()) return false;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      if (!reach(offsets[i], counts[i])) return false;
    }
    return true;
  }

  bool directory(std::uint64_t at, bool first) {
    if (at < kHeader || (at & 1U) != 0) return false;
    const auto count_bytes = read_exactly(source_, start_ + at, 2);
    if (!count_bytes) return false;
    const std::uint64_t count = u16(core::ByteView(*count_bytes), 0);
    if (count == 0 || count > kMostEntries) return false;
    const std::uint64_t length = 2 + count * kEntry + 4;
    if (!reach(at, length)) return false;
    const auto table = read_exactly(source_, start_ + at, length);
    if (!table) return false;
    const core::ByteView view(*table);
    bool width = false;
    bool height = false;
    std::vector<std::uint64_t> offsets[2];  // strips, tiles
    std::vector<std::uint64_t> counts[2];
    std::uint64_t previous_tag = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const auto entry = view.sub(static_cast<std::size_t>(2 + i * kEntry), kEntry);
      if (!entry) return false;
      const std::uint64_t tag = u16(*entry, 0);
      const std::uint64_t size = type_size(static_cast<std::uint16_t>(u16(*entry, 2)));
      const std::uint64_t n = u32(*entry, 4);
      // Entries are sorted by tag, and every type is a known one.
      if (size == 0 || (i != 0 && tag <= previous_tag)) return false;
      previous_tag = tag;
      const auto bytes = core::checked_mul(size, n);
      if (!bytes) return false;
      if (*bytes > 4 && !reach(u32(*entry, 8), *bytes)) return false;
      width = width || tag == kWidth;
      height = height || tag == kHeight;
      const int kind = tag == kStripOffsets || tag == kStripByteCounts ? 0
                       : tag == kTileOffsets || tag == kTileByteCounts ? 1
                                                                       : -1;
      if (kind >= 0) {
        auto list = values(*entry);
        if (!list) return false;
        (tag == kStripOffsets || tag == kTileOffsets ? offsets : counts)[kind] = std::move(*list);
      }
      if (tag == kSubIfds || tag == kExifIfd || tag == kGpsIfd) {
        auto list = values(*entry);
        if (!list) return false;
        pending_.insert(pending_.end(), list->begin(), list->end());
      }
    }
    if (!pieces(offsets[0], counts[0]) || !pieces(offsets[1], counts[1])) return false;
    // The first directory is an image: its size and its data are there.
    if (first && (!width || !height || (offsets[0].empty() && offsets[1].empty()))) return false;
    const std::uint64_t next = u32(view, static_cast<std::size_t>(2 + count * kEntry));
    if (next != 0) pending_.push_back(next);
    return true;
  }

  const core::BlockSource& source_;
  std::uint64_t start_;
  std::uint64_t end_;  // the walk's length from the start
  bool big_;
  std::uint64_t furthest_ = kHeader;
  std::vector<std::uint64_t> pending_;
  std::vector<std::uint64_t> seen_;
};

}  // namespace

std::optional<std::uint64_t> tiff_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head = read_exactly(source, start, kHeader);
  if (!head) return std::nullopt;
  const core::ByteView view(*head);
  const bool little = view.starts_with_at(0, std::string_view("II*\0", 4));
  const bool big = view.starts_with_at(0, std::string_view("MM\0*", 4));
  if (!little && !big) return std::nullopt;
  const std::uint64_t first = big ? view.u32_be(4).value_or(0) : view.u32(4).value_or(0);
  Walk walk(source, start, big);
  return walk.run(first);
}

}  // namespace data_recovery::file_carver::detail
