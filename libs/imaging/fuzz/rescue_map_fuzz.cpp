// Reading an arbitrary mapfile against a source size: a map that loads covers
// the whole source in contiguous rows with no two neighbours alike, its
// per-state totals add up to the size, and writing it and loading it again
// gives the same rows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "data_recovery/imaging/rescue_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace imaging = data_recovery::imaging;
  if (size < 4) return 0;
  // The first four bytes give the source size, in sectors of 512 bytes or in bytes.
  std::uint32_t head = 0;
  std::memcpy(&head, data, 4);
  const std::uint64_t source_size = (head & 1) != 0 ? std::uint64_t{head >> 1} * 512 : std::uint64_t{head >> 1};
  const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);
  const auto map = imaging::RescueMap::parse(text, source_size);
  if (!map) return 0;
  const auto rows = map->rows();
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].pos != at || rows[i].size == 0) std::abort();
    if (i > 0 && rows[i - 1].status == rows[i].status) std::abort();
    at += rows[i].size;
  }
  if (at != source_size) std::abort();
  std::uint64_t total = 0;
  for (const char state : {'?', '*', '/', '-', '+'}) total += map->bytes(state);
  if (total != source_size) std::abort();
  const auto again = imaging::RescueMap::parse(map->to_mapfile({}), source_size);
  if (!again || again->rows() != rows) std::abort();
  return 0;
}
