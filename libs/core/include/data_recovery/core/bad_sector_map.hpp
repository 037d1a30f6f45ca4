#pragma once
// The map of a source's unreadable and read areas: absolute byte ranges, merged
// as they are added, safe to share between threads. It is written and read in
// GNU ddrescue's mapfile format so that ddrescue's own tools can read it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::core {

// One row of a mapfile: `size` bytes at `pos` in the state `status`:
// '?' not tried, '*' failed and not trimmed, '/' failed and not scraped,
// '-' a bad sector, '+' read.
struct MapfileRow {
  std::uint64_t pos = 0;
  std::uint64_t size = 0;
  char status = '?';
  friend bool operator==(const MapfileRow&, const MapfileRow&) = default;
};

// A mapfile as read: its status line and its rows, in order of position.
struct Mapfile {
  std::uint64_t current_pos = 0;
  char current_status = '+';
  int current_pass = 1;
  std::vector<MapfileRow> rows;
};

// Why a mapfile could not be read or written.
struct MapfileError {
  int code = 0;          // errno of a failed file operation, 0 for a malformed file
  std::size_t line = 0;  // 1-based line of a malformed file, 0 otherwise
  std::string message;
  [[nodiscard]] std::string display() const;
};

// Parses a mapfile's text: '#' lines and blank lines are skipped, the first
// other line is the status line ("current_pos current_status [current_pass]"),
// every following one a "pos size status" row. Numbers are 0x-hexadecimal or
// decimal. Rows must be non-empty, in order and contiguous.
[[nodiscard]] std::expected<Mapfile, MapfileError> parse_mapfile(std::string_view text);

class BadSectorMap {
 public:
  BadSectorMap() = default;
  BadSectorMap(const BadSectorMap&) = delete;
  BadSectorMap& operator=(const BadSectorMap&) = delete;

  // Records `range` as unreadable. Empty ranges are ignored.
  void add_bad(ByteInterval range);
  // Records `range` as read. A byte that is also bad stays bad.
  void add_read(ByteInterval range);

  // The unreadable parts of `range`, clipped to it, in order.
  [[nodiscard]] std::vector<ByteInterval> overlaps(ByteInterval range) const;
  // True when every byte of `range` is known to be unreadable.
  [[nodiscard]] bool all_bad(ByteInterval range) const;
  // Every unreadable range, merged, in order.
  [[nodiscard]] std::vector<ByteInterval> bad_ranges() const;
  [[nodiscard]] std::uint64_t bad_bytes() const;
  [[nodiscard]] std::size_t bad_range_count() const;

  // The rows describing [0, source_size): '-' for unreadable bytes, '+' for
  // bytes read, '?' for the rest; neighbours of the same state are one row.
  [[nodiscard]] std::vector<MapfileRow> rows(std::uint64_t source_size) const;
  // The mapfile text for a source of `source_size` bytes.
  [[nodiscard]] std::string to_mapfile(std::uint64_t source_size, std::string_view command_line = {}) const;
  // Writes the mapfile to `path` through a temporary file in the same
  // directory renamed over it, so a reader never sees half a map.
  [[nodiscard]] std::expected<void, MapfileError> write_mapfile(const std::filesystem::path& path,
                                                                std::uint64_t source_size,
                                                                std::string_view command_line = {}) const;

  // A map holding the failed rows ('*', '/', '-') of `file` as unreadable and
  // its '+' rows as read.
  void load(const Mapfile& file);

 private:
  using Set = std::map<std::uint64_t, std::uint64_t>;  // begin -> end, disjoint, not touching
  static void insert(Set& set, ByteInterval range);

  mutable std::mutex lock_;
  Set bad_;
  Set read_;
};

// Writes `text` to `path` through a temporary file in the same directory,
// flushed to the disk and renamed over it, so that a reader (or a later run
// after a crash) finds either the old map or the new one, never half of one.
[[nodiscard]] std::expected<void, MapfileError> write_mapfile_text(const std::filesystem::path& path,
                                                                   std::string_view text);

// Reads and parses the mapfile at `path`.
[[nodiscard]] std::expected<Mapfile, MapfileError> read_mapfile(const std::filesystem::path& path);

}  // namespace data_recovery::core
