// MP4 sizing by a walk over the top-level boxes of the ISO base media file
// format (ISO/IEC 14496-12, 4.2): a 4-byte big-endian size, a 4-byte type, and
// a 64-bit big-endian size after the type when the 4-byte size is 1. Once
// the walk has met both the movie's `moov` and its `mdat`, a box that is not
// a top-level box, or that runs past the source's end, is what follows the
// file rather than part of it.

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "mp4_walk_index.hpp"

namespace data_recovery::file_carver {

namespace {

// Boxes may begin at most this far from the file's start; the last accepted
// box is still counted whole.
constexpr std::uint64_t kMp4Limit = 104'857'600;  // 100 MiB

// Box headers are served from a window of this size, so that a file of many
// tiny boxes costs one read per window instead of one per box.
constexpr std::size_t kHeaderWindow = 4'096;

bool is_type_byte(std::uint8_t b) {
  return b == ' ' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Delivers the 16 bytes at a position exactly as a 16-byte read_at into a
// zeroed buffer would: from a window read that came back whole, or else by
// that very read.
class HeaderReader {
 public:
  explicit HeaderReader(const core::BlockSource& source) : source_(source) {}

  // The bytes and the count delivered, or nothing when the read fails.
  std::optional<std::size_t> read16(std::uint64_t at, std::array<std::uint8_t, 16>& out) {
    out.fill(0);
    if (window_len_ != 0 && at >= window_start_ && at - window_start_ <= window_len_ - 16) {
      std::memcpy(out.data(), window_.data() + (at - window_start_), 16);
      return 16;
    }
    const std::uint64_t size = source_.size();
    if (at < size && size - at >= 16) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kHeaderWindow));
      window_.resize(kHeaderWindow);
      auto read = source_.read_at(at, std::span<std::uint8_t>(window_.data(), want));
      if (read && read->bytes_read == want) {
        window_start_ = at;
        window_len_ = want;
        std::memcpy(out.data(), window_.data(), 16);
        return 16;
      }
      window_len_ = 0;
    }
    auto read = source_.read_at(at, out);
    if (!read) return std::nullopt;
    return std::min<std::size_t>(read->bytes_read, 16);
  }

 private:
  const core::BlockSource& source_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
};

}  // namespace

std::optional<std::uint64_t> mp4_size(const core::BlockSource& source, std::uint64_t start) {
  std::uint64_t limit = source.size();
  if (auto far = core::checked_add(start, kMp4Limit); far && *far < limit) limit = *far;

  std::array<std::uint8_t, 8> head{};
  auto read = source.read_at(start, head);
  if (!read) return std::nullopt;
  if (std::memcmp(head.data() + 4, "ftyp", 4) != 0 || start >= limit) return std::nullopt;

  HeaderReader reader(source);
  std::uint64_t cursor = start;
  std::uint8_t state = 0;
  // Each turn moves the cursor forward by at least 8 bytes and the walk ends
  // at `limit`, so it is bounded by the limit over 8 turns.
  while (true) {
    std::array<std::uint8_t, 16> header{};
    const auto got = reader.read16(cursor, header);
    if (!got || *got < 8) break;
    const core::FixedBytes<16> view(header);
    std::uint64_t box_size = view.u32_be<0>();
    if (box_size == 1) box_size = view.u64_be<8>();
    if (box_size < 8) break;
    if (!std::all_of(header.begin() + 4, header.begin() + 8, is_type_byte)) break;
    const auto next = core::checked_add(cursor, box_size);
    if (!next || detail::ends_movie_before(state, header.data() + 4, next, source.size())) break;
    state = detail::movie_state_after(state, header.data() + 4);
    cursor = *next;
    if (cursor >= limit) break;
  }
  if (cursor > start) return cursor - start;
  return std::nullopt;
}

}  // namespace data_recovery::file_carver
