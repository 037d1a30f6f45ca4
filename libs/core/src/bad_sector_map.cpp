/*
 * Keeps which byte ranges of a source failed to read and which were read, and exchanges that
 * record with ddrescue-style mapfiles. Reads are noted in two sets of half-open ranges under one
 * lock, each set merged on insertion, and the two are combined only when rows are produced. Text
 * travels in through read_mapfile, parse_mapfile and load, and out through rows, to_mapfile and
 * write_mapfile_text. The parser admits only contiguous rows whose ends fit in 64 bits, and load
 * relies on that when it adds position and size.
 */
#include "data_recovery/core/bad_sector_map.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {
namespace {

bool is_block_status(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }
// The states ddrescue shows in the status line: the five phases, filling and generating.
bool is_current_status(char c) { return is_block_status(c) || c == 'F' || c == 'G'; }

// Splits a line into its whitespace-separated fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // Trailing blanks let the last pass reach the end of the line with nothing collected, so no
    // empty field is added.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A 0x-hexadecimal or decimal number taking the whole field.
std::optional<std::uint64_t> number(std::string_view text) {
  int base = 10;
  // A bare "0x" is too short to count as a prefix; it is parsed as decimal, stops at the x and is
  // refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Overflow past 64 bits arrives through ec, while a leftover tail such as the k in "12k" shows
  // as end stopping short.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

MapfileError os_error(int code, std::string_view what, const std::filesystem::path& path) {
  return MapfileError{code, 0, fmt::format("{} {}: {}", what, display_path(path), os_error_text(code))};
}

}  // namespace

std::string MapfileError::display() const {
  if (line != 0) return fmt::format("mapfile line {}: {}", line, message);
  return message;
}

std::expected<Mapfile, MapfileError> parse_mapfile(std::string_view text) {
  Mapfile file;
  bool have_status = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The last line may lack a newline; npos + 1 would wrap to 0 and hand back the same text for
    // ever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++line_no;
    const auto parts = fields(line);
    // Only whole-line comments are skipped. A # later in a row counts as further fields and fails
    // the field count.
    if (parts.empty() || parts[0].starts_with('#')) continue;
    if (!have_status) {
      if (parts.size() < 2 || parts.size() > 3) {
        return std::unexpected(MapfileError{0, line_no, "the status line needs a position, a status and a pass"});
      }
      const auto pos = number(parts[0]);
      if (!pos) return std::unexpected(MapfileError{0, line_no, "the current position is not a number"});
      if (parts[1].size() != 1 || !is_current_status(parts[1][0])) {
        return std::unexpected(MapfileError{0, line_no, "unknown current status"});
      }
      file.current_pos = *pos;
      file.current_status = parts[1][0];
      if (parts.size() == 3) {
        const auto pass = number(parts[2]);
        if (!pass || *pass < 1 || *pass > 5) {
          return std::unexpected(MapfileError{0, line_no, "the current pass is not 1 to 5"});
        }
        file.current_pass = static_cast<int>(*pass);
      }
      have_status = true;
      continue;
    }
    if (parts.size() != 3)
      return std::unexpected(MapfileError{0, line_no, "a row needs a position, a size and a status"});
    const auto pos = number(parts[0]);
    const auto size = number(parts[1]);
    if (!pos || !size) return std::unexpected(MapfileError{0, line_no, "the position or size is not a number"});
    if (*size == 0) return std::unexpected(MapfileError{0, line_no, "a row of size 0"});
    // An end of exactly 2^64 - 1 still passes. This check keeps the sums in the contiguity test
    // below from wrapping.
    if (*pos > UINT64_MAX - *size) return std::unexpected(MapfileError{0, line_no, "the row ends past 2^64"});
    if (parts[2].size() != 1 || !is_block_status(parts[2][0])) {
      return std::unexpected(MapfileError{0, line_no, "unknown row status"});
    }
    // The first row may start anywhere; each later one must continue exactly, so after position 0
    // and size 0x200 only 0x200 is accepted. Gaps and overlaps are both refused.
    if (!file.rows.empty()) {
      const auto& prev = file.rows.back();
      if (prev.pos + prev.size != *pos) {
        return std::unexpected(MapfileError{0, line_no, "the row does not start where the previous one ends"});
      }
    }
    file.rows.push_back(MapfileRow{*pos, *size, parts[2][0]});
  }
  // Empty text gets here with line_no still 0, so the message is shown without a line number.
  if (!have_status) return std::unexpected(MapfileError{0, line_no, "no status line"});
  return file;
}

std::expected<Mapfile, MapfileError> read_mapfile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(os_error(errno != 0 ? errno : ENOENT, "cannot open", path));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(os_error(EIO, "cannot read", path));
  return parse_mapfile(text.str());
}

// The caller holds the lock. Keeps the set sorted, disjoint and with a gap between neighbours:
// adding [10,20) to {[0,10), [20,30)} steps back to the first entry, absorbs both and leaves the
// single entry [0,30).
void BadSectorMap::insert(Set& set, ByteInterval range) {
  if (range.begin >= range.end) return;
  // The first range that could touch: the last one starting at or before `begin`.
  auto it = set.upper_bound(range.begin);
  if (it != set.begin() && std::prev(it)->second >= range.begin) --it;
  while (it != set.end() && it->first <= range.end) {
    range.begin = std::min(range.begin, it->first);
    range.end = std::max(range.end, it->second);
    it = set.erase(it);
  }
  set.emplace(range.begin, range.end);
}

void BadSectorMap::add_bad(ByteInterval range) {
  std::lock_guard guard(lock_);
  insert(bad_, range);
}

// Does not take the range out of the bad set; where both sets cover a byte, rows reports it as
// bad.
void BadSectorMap::add_read(ByteInterval range) {
  std::lock_guard guard(lock_);
  insert(read_, range);
}

std::vector<ByteInterval> BadSectorMap::overlaps(ByteInterval range) const {
  std::vector<ByteInterval> out;
  if (range.begin >= range.end) return out;
  std::lock_guard guard(lock_);
  auto it = bad_.upper_bound(range.begin);
  // The entry starting at or before the range may reach into it. If it ends earlier, the lo < hi
  // test drops it.
  if (it != bad_.begin()) --it;
  for (; it != bad_.end() && it->first < range.end; ++it) {
    const std::uint64_t lo = std::max(it->first, range.begin);
    const std::uint64_t hi = std::min(it->second, range.end);
    if (lo < hi) out.push_back(ByteInterval{lo, hi});
  }
  return out;
}

bool BadSectorMap::all_bad(ByteInterval range) const {
  if (range.begin >= range.end) return false;
  const auto parts = overlaps(range);
  // One clipped piece equal to the range is enough, because insert merges touching entries and
  // full coverage can't be split over two.
  return parts.size() == 1 && parts[0] == range;
}

std::vector<ByteInterval> BadSectorMap::bad_ranges() const {
  std::lock_guard guard(lock_);
  std::vector<ByteInterval> out;
  out.reserve(bad_.size());
  for (const auto& [b, e] : bad_) out.push_back(ByteInterval{b, e});
  return out;
}

std::uint64_t BadSectorMap::bad_bytes() const {
  std::lock_guard guard(lock_);
  std::uint64_t total = 0;
  for (const auto& [b, e] : bad_) total += e - b;
  return total;
}

std::size_t BadSectorMap::bad_range_count() const {
  std::lock_guard guard(lock_);
  return bad_.size();
}

// With a size of 100, bad [10,20) and read [0,50), the cuts are 0, 10, 20, 50 and 100, giving +
// for 0-10, - for 10-20, + for 20-50 and ? for 50-100. A size of 0 gives no rows.
std::vector<MapfileRow> BadSectorMap::rows(std::uint64_t source_size) const {
  std::lock_guard guard(lock_);
  // Every place where a state can change, within [0, source_size].
  std::vector<std::uint64_t> cuts{0, source_size};
  for (const Set* set : {&bad_, &read_}) {
    for (const auto& [b, e] : *set) {
      // Edges at or past the source's end are dropped, so a range running beyond it is cut off at
      // source_size.
      if (b < source_size) cuts.push_back(b);
      if (e < source_size) cuts.push_back(e);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  const auto in = [](const Set& set, std::uint64_t at) {
    auto it = set.upper_bound(at);
    return it != set.begin() && std::prev(it)->second > at;
  };
  std::vector<MapfileRow> out;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::uint64_t b = cuts[i];
    // No state changes between two cuts, so the first byte speaks for the whole piece.
    const char status = in(bad_, b) ? '-' : in(read_, b) ? '+' : '?';
    // A cut from one set can fall inside a range of the other without changing the status; such
    // pieces are joined again.
    if (!out.empty() && out.back().status == status) {
      out.back().size += cuts[i + 1] - b;
    } else {
      out.push_back(MapfileRow{b, cuts[i + 1] - b, status});
    }
  }
  return out;
}

std::string BadSectorMap::to_mapfile(std::uint64_t source_size, std::string_view command_line) const {
  std::string out = "# Mapfile. Created by the Varno Recovery Workbench\n";
  if (!command_line.empty()) out += fmt::format("# Command line: {}\n", command_line);
  out += "# current_pos  current_status  current_pass\n";
  out += "0x00000000     +               1\n";
  out += "#      pos        size  status\n";
  for (const auto& row : rows(source_size)) {
    out += fmt::format("0x{:08X}  0x{:08X}  {}\n", row.pos, row.size, row.status);
  }
  return out;
}

std::expected<void, MapfileError> BadSectorMap::write_mapfile(const std::filesystem::path& path,
                                                              std::uint64_t source_size,
                                                              std::string_view command_line) const {
  return write_mapfile_text(path, to_mapfile(source_size, command_line));
}

// Writes a temporary file beside the target and renames it over, so a failure before the rename
// leaves an existing mapfile untouched. The same directory matters because rename can't cross file
// systems.
std::expected<void, MapfileError> write_mapfile_text(const std::filesystem::path& path, std::string_view text) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  // Replaces the X characters in temp itself, so the later unlink and rename use the real name.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno, "cannot create a temporary file for", path));
  const auto fail = [&](int code, std::string_view what) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code, what, path));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "cannot write");
    }
    // A write may take only part of the text; the loop continues from there.
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file readable by its owner alone, hence the mode change. Syncing before
  // the rename keeps the final name from pointing at data not yet on disk.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return fail(errno, "cannot write");
  if (::close(fd) != 0) {
    // Saved first because unlink may overwrite errno. The descriptor is not closed a second time,
    // which is why fail is not used here.
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code, "cannot write", path));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(os_error(code, "cannot write", path));
  }
  // Syncs the directory so that the rename itself lasts. Failure here is ignored, as the new file
  // is already in place.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Adds to what the map already holds. Rows marked * or / become plain bad ranges and are written
// back as -, while ? rows add nothing.
void BadSectorMap::load(const Mapfile& file) {
  std::lock_guard guard(lock_);
  for (const auto& row : file.rows) {
    const ByteInterval range{row.pos, row.pos + row.size};
    if (row.status == '*' || row.status == '/' || row.status == '-') insert(bad_, range);
    if (row.status == '+') insert(read_, range);
  }
}

}  // namespace data_recovery::core
