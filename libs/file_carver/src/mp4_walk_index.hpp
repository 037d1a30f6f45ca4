#pragma once
// The MP4 box walk shared between candidates. The walk from a box goes on
// through the same boxes whichever candidate it started from, so where it
// ends (the first position whose box header is unreadable or invalid) is
// remembered at every 32nd box on its way, with what the walk had seen by
// then. A later candidate whose walk meets one of them in the same state knows its end from
// there, unless its own limit stops it earlier, and then it walks on alone.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::file_carver::detail {

// What a top-level box walk has seen so far: a movie is complete once it has
// both its `moov` (the movie's header) and its `mdat` (the media data).
inline constexpr std::uint8_t kSawMoov = 1;
inline constexpr std::uint8_t kSawMdat = 2;
inline constexpr std::uint8_t kMovieComplete = kSawMoov | kSawMdat;

// The walk's state after a top-level box of the 4-byte `type`.
[[nodiscard]] std::uint8_t movie_state_after(std::uint8_t state, const std::uint8_t* type);

// Whether a box of the 4-byte `type` whose end is `end` (nothing past 64
// bits) ends a walk in `state` before it: after a complete movie, a box of a
// type that is not a top-level box, or one that runs past the source's
// `source_size` bytes, is not the movie's but what follows it.
[[nodiscard]] bool ends_movie_before(std::uint8_t state, const std::uint8_t* type, std::optional<std::uint64_t> end,
                                     std::uint64_t source_size);

class Mp4WalkIndex {
 public:
  explicit Mp4WalkIndex(const core::BlockSource& source);

  struct Answer {
    bool known = false;                 // false: a read failed or came back short
    std::optional<std::uint64_t> size;  // the carved size, when a box is accepted
  };

  // The answer of mp4_size(source, start) for a source that delivers every
  // read of bytes it holds whole, where the bytes 4..7 at `start` are "ftyp";
  // nothing is known when a read here fails or comes back short.
  Answer size_at(std::uint64_t start);

 private:
  // What the box at `at`, met in `state`, leads to: the box after it (placed
  // in `next`, with `state` updated), the end of the walk (its header
  // unreadable or invalid, or a box after a complete movie that is not its
  // own), or a failed read.
  enum class BoxStep : std::uint8_t { Next, WalkEnds, ReadFailed };
  BoxStep next_box(std::uint64_t at, std::uint8_t& state, std::uint64_t& next);

  // The key of a box position met in a state.
  static std::uint64_t key_of(std::uint64_t at, std::uint8_t state) { return at << 2 | state; }

  // Keeps the end of the walk from `start` for the box after its first one.
  void remember_recent(std::uint64_t start, std::uint64_t end);

  struct Recent {
    std::uint64_t second_box = 0;  // the box after a recent candidate's first one
    std::uint64_t end = 0;         // where the walk from there ends
    bool valid = false;
  };

  const core::BlockSource& source_;
  std::uint64_t size_;
  std::array<Recent, 4> recent_{};
  std::size_t recent_next_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_start_ = 0;
  std::uint64_t window_len_ = 0;
  // Box position and state (key_of) -> the position where the walk from it ends.
  std::unordered_map<std::uint64_t, std::uint64_t> ends_;
  std::vector<std::uint64_t> marks_;  // keys
  // Positions below 2^62 fit a key; a larger source walks without the ends.
  bool keys_fit_ = true;
};

}  // namespace data_recovery::file_carver::detail
