#pragma once
// The state of every byte of a source being imaged, as GNU ddrescue keeps it
// in its mapfile: not tried, failed in the fast pass (not trimmed), failed and
// trimmed (not scraped), a bad sector, or rescued. The rows always cover the
// whole source, in order, with no two neighbours in the same state.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"

namespace data_recovery::imaging {

// The row states, as written in the mapfile.
namespace status {
inline constexpr char kNonTried = '?';
inline constexpr char kNonTrimmed = '*';
inline constexpr char kNonScraped = '/';
inline constexpr char kBadSector = '-';
inline constexpr char kRescued = '+';
}  // namespace status

// Where a run stands, for the mapfile's status line: the phase (the state of
// the areas it works on: '?' copying, '*' trimming, '/' scraping, '-'
// retrying, '+' finished), its pass and the position reached.
struct RunState {
  std::uint64_t position = 0;
  char phase = status::kNonTried;
  int pass = 1;
};

class RescueMap {
 public:
  // A map of a source of `size` bytes, none of them tried yet.
  explicit RescueMap(std::uint64_t size);

  // The map a mapfile gives for a source of `size` bytes: its rows must start
  // at 0 and may end before `size` (the rest is not tried) but not after it.
  [[nodiscard]] static std::expected<RescueMap, core::MapfileError> from_mapfile(const core::Mapfile& file,
                                                                                 std::uint64_t size);
  // Parses mapfile text, then as from_mapfile.
  [[nodiscard]] static std::expected<RescueMap, core::MapfileError> parse(std::string_view text, std::uint64_t size);

  // Sets the state of `range` (clipped to the source).
  void set(core::ByteInterval range, char state);

  // The areas in state `state`, in order.
  [[nodiscard]] std::vector<core::ByteInterval> areas(char state) const;
  // The bytes in state `state`.
  [[nodiscard]] std::uint64_t bytes(char state) const;
  // Bytes that failed to read, whatever the phase: '*', '/' and '-'.
  [[nodiscard]] std::uint64_t failed_bytes() const;
  // The start of the first row whose bytes a later phase may still write:
  // not tried, not trimmed, not scraped, and with `bad_sectors_pending` also a
  // bad sector (retries to come); the size when there is none.
  [[nodiscard]] std::uint64_t first_pending(bool bad_sectors_pending) const;
  // True when every byte is either rescued or a bad sector.
  [[nodiscard]] bool finished() const;
  [[nodiscard]] std::uint64_t size() const { return size_; }

  [[nodiscard]] std::vector<core::MapfileRow> rows() const;
  // The mapfile text, read back by GNU ddrescue's tools.
  [[nodiscard]] std::string to_mapfile(const RunState& run, std::string_view command_line = {}) const;

 private:
  struct Row {
    std::uint64_t end = 0;
    char state = status::kNonTried;
  };
  // Makes `at` the start of a row, when it lies inside the source.
  void split(std::uint64_t at);
  static int index(char state);

  std::uint64_t size_ = 0;
  std::map<std::uint64_t, Row> rows_;  // start -> row
  std::uint64_t totals_[5] = {0, 0, 0, 0, 0};
};

}  // namespace data_recovery::imaging
