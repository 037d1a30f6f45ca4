#include "mp4_walk_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"

namespace data_recovery::file_carver::detail {

namespace {

// As mp4_size: boxes may begin at most this far from the file's start.
constexpr std::uint64_t kMp4Limit = 104'857'600;  // 100 MiB
constexpr std::uint64_t kWindow = 65'536;
// Every this many boxes a walk leaves its end behind, so a walk that meets
// another one learns its end within this many boxes.
constexpr std::uint64_t kMarkEvery = 32;
// The remembered ends are dropped when they grow past this many; they only
// save work. One walk leaves at most 100 MiB / 8 / 32 = 409,600 of them, so
// the walk that comes after dropping them keeps all of its own.
constexpr std::size_t kMaxEnds = 1U << 19;

// The bytes a box type may hold: a space, an ASCII digit or letter. A table,
// as a run of boxes asks for four of them per box.
constexpr std::array<bool, 256> kTypeBytes = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[static_cast<std::size_t>(b)] =
        b == ' ' || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
  }
  return table;
}();

// The box types that stand at the top level of an ISO base media or
// QuickTime file (ISO/IEC 14496-12 and the QuickTime file format).
constexpr std::array<std::array<char, 4>, 18> kTopLevelTypes{{
    {'f', 't', 'y', 'p'},
    {'m', 'o', 'o', 'v'},
    {'m', 'd', 'a', 't'},
    {'f', 'r', 'e', 'e'},
    {'s', 'k', 'i', 'p'},
    {'w', 'i', 'd', 'e'},
    {'m', 'e', 't', 'a'},
    {'u', 'u', 'i', 'd'},
    {'m', 'o', 'o', 'f'},
    {'m', 'f', 'r', 'a'},
    {'s', 't', 'y', 'p'},
    {'s', 'i', 'd', 'x'},
    {'s', 's', 'i', 'x'},
    {'p', 'r', 'f', 't'},
    {'e', 'm', 's', 'g'},
    {'p', 'd', 'i', 'n'},
    {'m', 'e', 'c', 'o'},
    {'p', 'n', 'o', 't'},
}};

bool is_type(const std::uint8_t* type, const char (&name)[5]) { return std::memcmp(type, name, 4) == 0; }

}  // namespace

std::uint8_t movie_state_after(std::uint8_t state, const std::uint8_t* type) {
  if (is_type(type, "moov")) return static_cast<std::uint8_t>(state | kSawMoov);
  if (is_type(type, "mdat")) return static_cast<std::uint8_t>(state | kSawMdat);
  return state;
}

bool ends_movie_before(std::uint8_t state, const std::uint8_t* type, std::optional<std::uint64_t> end,
                       std::uint64_t source_size) {
  if (state != kMovieComplete) return false;
  if (!end || *end > source_size) return true;
  return std::none_of(kTopLevelTypes.begin(), kTopLevelTypes.end(),
                      [&](const std::array<char, 4>& known) { return std::memcmp(type, known.data(), 4) == 0; });
}

Mp4WalkIndex::Mp4WalkIndex(const core::BlockSource& source)
    : source_(source), size_(source.size()), keys_fit_(source.size() < (std::uint64_t{1} << 62)) {}

Mp4WalkIndex::BoxStep Mp4WalkIndex::next_box(std::uint64_t at, std::uint8_t& state, std::uint64_t& next) {
  // A header within the last 16 bytes of the source cannot be read.
  if (at >= size_ || size_ - at < 16) return BoxStep::WalkEnds;
  if (window_len_ == 0 || at < window_start_ || at - window_start_ > window_len_ - 16) {
    const std::uint64_t len = std::min(size_ - at, kWindow);
    window_.resize(static_cast<std::size_t>(len));
    window_len_ = 0;
    auto read = source_.read_at(at, window_);
    if (!read || read->bytes_read != len) return BoxStep::ReadFailed;
    window_start_ = at;
    window_len_ = len;
  }
  const core::FixedBytes<16> head(std::span<const std::uint8_t, 16>(window_.data() + (at - window_start_), 16));
  std::uint64_t box_size = head.u32_be<0>();
  if (box_size == 1) box_size = head.u64_be<8>();
  if (box_size < 8) return BoxStep::WalkEnds;
  const std::uint8_t* type = window_.data() + (at - window_start_) + 4;
  if (!(kTypeBytes[type[0]] && kTypeBytes[type[1]] && kTypeBytes[type[2]] && kTypeBytes[type[3]]))
    return BoxStep::WalkEnds;
  const auto end = core::checked_add(at, box_size);
  if (!end || ends_movie_before(state, type, end, size_)) return BoxStep::WalkEnds;  // or past 64 bits
  state = movie_state_after(state, type);
  next = *end;
  return BoxStep::Next;
}

Mp4WalkIndex::Answer Mp4WalkIndex::size_at(std::uint64_t start) {
  std::uint64_t limit = size_;
  if (auto far = core::checked_add(start, kMp4Limit); far && *far < limit) limit = *far;
  if (start >= limit) return {true, std::nullopt};

  // A flood of boxes asks for the box after a recent candidate's first one.
  for (const Recent& r : recent_) {
    if (r.second_box == start && r.valid && (r.end < limit || limit == size_)) {
      remember_recent(start, r.end);
      return {true, r.end > start ? std::optional(r.end - start) : std::nullopt};
    }
  }

  marks_.clear();
  std::uint64_t cursor = start;
  std::uint64_t steps = 0;
  std::uint8_t state = 0;
  bool use_ends = keys_fit_;  // until a remembered end is found to lie beyond the limit
  bool ended = false;         // the walk reached its end, not only its limit
  while (true) {
    if (use_ends) {
      if (auto it = ends_.find(key_of(cursor, state)); it != ends_.end()) {
        // The walk from here ends before the limit stops it; or the limit is
        // the source's end, where the end lies too, as no header past it can
        // be read.
        if (it->second < limit || limit == size_) {
          for (std::uint64_t mark : marks_) ends_[mark] = it->second;
          cursor = it->second;
          ended = true;
          break;
        }
        use_ends = false;
      }
      // Not at the start: a walk that meets a mark within its first boxes
      // leaves nothing behind, so the marks grow only with long walks.
      if (steps != 0 && steps % kMarkEvery == 0) marks_.push_back(key_of(cursor, state));
    }
    std::uint64_t next = 0;
    const BoxStep step = next_box(cursor, state, next);
    if (step == BoxStep::ReadFailed) return {};
    if (step == BoxStep::WalkEnds) {
      // The walk ends at an unreadable or invalid header: every mark's walk ends here.
      if (use_ends) {
        if (ends_.size() > kMaxEnds) ends_.clear();
        for (std::uint64_t mark : marks_) ends_[mark] = cursor;
      }
      ended = true;
      break;
    }
    cursor = next;
    ++steps;
    if (cursor >= limit) {
      // Beyond the source's end no header can be read: the walk would end
      // here whatever its limit.
      if (cursor >= size_) {
        ended = true;
        if (use_ends) {
          if (ends_.size() > kMaxEnds) ends_.clear();
          for (std::uint64_t mark : marks_) ends_[mark] = cursor;
        }
      }
      break;
    }
  }
  if (ended) remember_recent(start, cursor);
  if (cursor > start) return {true, cursor - start};
  return {true, std::nullopt};
}

void Mp4WalkIndex::remember_recent(std::uint64_t start, std::uint64_t end) {
  // The first box is the candidate's "ftyp", which leaves the state as it
  // was: a walk from the second box starts in the same state as one that
  // comes to it from the first.
  std::uint64_t second = 0;
  std::uint8_t state = 0;
  if (next_box(start, state, second) != BoxStep::Next || state != 0 || second >= end) return;
  recent_[recent_next_] = Recent{second, end, true};
  recent_next_ = (recent_next_ + 1) % recent_.size();
}

}  // namespace data_recovery::file_carver::detail
