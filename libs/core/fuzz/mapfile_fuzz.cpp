// Reading an arbitrary mapfile: a map that parses holds contiguous rows, its
// failed rows become exactly the map's bad bytes, and writing the map and
// reading it back gives the same bad ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data_recovery/core/bad_sector_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = data_recovery::core;
  const auto parsed = core::parse_mapfile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  std::uint64_t failed = 0;
  for (std::size_t i = 0; i < parsed->rows.size(); ++i) {
    const auto& row = parsed->rows[i];
    if (row.size == 0 || row.pos > UINT64_MAX - row.size) std::abort();
    if (i > 0 && parsed->rows[i - 1].pos + parsed->rows[i - 1].size != row.pos) std::abort();
    if (row.status == '*' || row.status == '/' || row.status == '-') failed += row.size;
  }
  core::BadSectorMap map;
  map.load(*parsed);
  if (map.bad_bytes() != failed) std::abort();
  if (parsed->rows.empty()) return 0;
  const std::uint64_t extent = parsed->rows.back().pos + parsed->rows.back().size;
  const auto again = core::parse_mapfile(map.to_mapfile(extent));
  if (!again) std::abort();
  core::BadSectorMap back;
  back.load(*again);
  if (back.bad_ranges() != map.bad_ranges()) std::abort();
  return 0;
}
