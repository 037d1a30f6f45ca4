/*
 * Records the state of every byte of a source as a sorted list of rows that cover [0, size)
 * without gaps or overlaps. Changes go through one method that cuts rows at the range's edges,
 * replaces what lies between and joins equal neighbours. It also keeps a byte total per state, so
 * progress queries need not walk the rows. Loading a mapfile replays its rows through that same
 * method, and saving writes the rows out in order.
 */
#include "data_recovery/imaging/rescue_map.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace data_recovery::imaging {

// Picks the slot in totals_. States not listed, rescued among them, share slot 4. failed_bytes()
// and finished() use these numbers directly, so the order must not change alone.
int RescueMap::index(char state) {
  switch (state) {
    case status::kNonTried:
      return 0;
    case status::kNonTrimmed:
      return 1;
    case status::kNonScraped:
      return 2;
    case status::kBadSector:
      return 3;
    default:
      return 4;
  }
}

RescueMap::RescueMap(std::uint64_t size) : size_(size) {
  // An empty source has no rows at all, since a row of zero length would break the cover.
  if (size_ != 0) rows_.emplace(0, Row{size_, status::kNonTried});
  totals_[0] = size_;
}

std::expected<RescueMap, core::MapfileError> RescueMap::from_mapfile(const core::Mapfile& file, std::uint64_t size) {
  // Starts with everything non-tried, so a map that ends before the source leaves the rest to be
  // read.
  RescueMap map(size);
  if (file.rows.empty()) return map;
  if (file.rows.front().pos != 0) {
    return std::unexpected(core::MapfileError{0, 0, "the map's first row does not start at position 0"});
  }
  const auto& last = file.rows.back();
  if (last.pos + last.size > size) {
    return std::unexpected(core::MapfileError{
        0, 0, fmt::format("the map covers {} bytes but the source has {}", last.pos + last.size, size)});
  }
  // parse_mapfile has checked that the rows are contiguous and do not wrap.
  for (const auto& row : file.rows) map.set(core::ByteInterval{row.pos, row.pos + row.size}, row.status);
  return map;
}

std::expected<RescueMap, core::MapfileError> RescueMap::parse(std::string_view text, std::uint64_t size) {
  auto file = core::parse_mapfile(text);
  if (!file) return std::unexpected(std::move(file.error()));
  return from_mapfile(*file, size);
}

// Makes a row start exactly at the given position. Both halves keep the state, so the totals do
// not change. Positions 0 and size_ are edges already.
void RescueMap::split(std::uint64_t at) {
  if (at == 0 || at >= size_) return;
  auto it = rows_.upper_bound(at);
  --it;  // the row holding `at`; rows cover [0, size)
  if (it->first == at) return;
  const Row tail = it->second;
  it->second.end = at;
  rows_.emplace_hint(std::next(it), at, tail);
}

// On 100 non-tried bytes, setting [20, 50) rescued cuts the row into [0, 20), [20, 50) and [50,
// 100), then replaces the middle one: 70 bytes non-tried, 30 rescued. Setting [50, 60) rescued
// next joins it to the row before, giving [20, 60). Ranges are cut at size_, and empty ones are
// ignored.
void RescueMap::set(core::ByteInterval range, char state) {
  range.end = std::min(range.end, size_);
  if (range.begin >= range.end) return;
  split(range.begin);
  split(range.end);
  // The split has made a row start here, so the lookup finds it.
  auto it = rows_.find(range.begin);
  while (it != rows_.end() && it->first < range.end) {
    totals_[index(it->second.state)] -= it->second.end - it->first;
    it = rows_.erase(it);
  }
  totals_[index(state)] += range.length();
  auto placed = rows_.emplace_hint(it, range.begin, Row{range.end, state});
  // Neighbours in the same state become one row.
  if (auto next = std::next(placed); next != rows_.end() && next->second.state == state) {
    placed->second.end = next->second.end;
    rows_.erase(next);
  }
  // Done after the join with the next row, so the previous row takes over the extended end.
  if (placed != rows_.begin()) {
    auto prev = std::prev(placed);
    if (prev->second.state == state) {
      prev->second.end = placed->second.end;
      rows_.erase(placed);
    }
  }
}

// Returns a copy in rising order, so callers may call set() while walking it.
std::vector<core::ByteInterval> RescueMap::areas(char state) const {
  std::vector<core::ByteInterval> out;
  for (const auto& [begin, row] : rows_) {
    if (row.state == state) out.push_back(core::ByteInterval{begin, row.end});
  }
  return out;
}

std::uint64_t RescueMap::bytes(char state) const { return totals_[index(state)]; }

std::uint64_t RescueMap::failed_bytes() const { return totals_[1] + totals_[2] + totals_[3]; }

// Everything before the returned position is settled. Bad sectors hold it back only when the
// caller says they will be tried again.
std::uint64_t RescueMap::first_pending(bool bad_sectors_pending) const {
  for (const auto& [begin, row] : rows_) {
    if (row.state == status::kRescued) continue;
    if (row.state == status::kBadSector && !bad_sectors_pending) continue;
    return begin;
  }
  return size_;
}

// Bad sectors do not count against this: they have been read on their own and failed.
bool RescueMap::finished() const { return totals_[0] == 0 && totals_[1] == 0 && totals_[2] == 0; }

std::vector<core::MapfileRow> RescueMap::rows() const {
  std::vector<core::MapfileRow> out;
  out.reserve(rows_.size());
  for (const auto& [begin, row] : rows_) out.push_back(core::MapfileRow{begin, row.end - begin, row.state});
  return out;
}

std::string RescueMap::to_mapfile(const RunState& run, std::string_view command_line) const {
  std::string out = "# Mapfile. Created by the Varno Recovery Workbench\n";
  if (!command_line.empty()) {
    // A line break in an argument must not start a line of its own.
    std::string shown(command_line);
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there, and
    // UTF-8 text would turn into spaces.
    std::replace_if(
        shown.begin(), shown.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }, ' ');
    fmt::format_to(std::back_inserter(out), "# Command line: {}\n", shown);
  }
  out += "# current_pos  current_status  current_pass\n";
  fmt::format_to(std::back_inserter(out), "0x{:08X}     {}               {}\n", run.position, run.phase, run.pass);
  out += "#      pos        size  status\n";
  for (const auto& [begin, row] : rows_) {
    // Eight digits is a minimum width, so positions past 4 GiB are written in full.
    fmt::format_to(std::back_inserter(out), "0x{:08X}  0x{:08X}  {}\n", begin, row.end - begin, row.state);
  }
  return out;
}

}  // namespace data_recovery::imaging
