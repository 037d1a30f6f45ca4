// Arbitrary inserts into the bad-sector map agree with a byte-by-byte model of
// a small space: the same bad bytes, ranges that neither touch nor overlap, and
// queries clipped to what the model holds.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "data_recovery/core/bad_sector_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = data_recovery::core;
  constexpr std::uint64_t kSpace = 256;
  std::array<bool, kSpace> bad{};
  std::array<bool, kSpace> read{};
  core::BadSectorMap map;
  for (std::size_t i = 0; i + 2 < size; i += 3) {
    const std::uint64_t a = data[i];
    const std::uint64_t b = data[i + 1];
    const bool is_bad = (data[i + 2] & 1) != 0;
    const core::ByteInterval range{a, b};
    if (is_bad) {
      map.add_bad(range);
    } else {
      map.add_read(range);
    }
    for (std::uint64_t at = a; at < b; ++at) (is_bad ? bad : read)[at] = true;
  }
  std::uint64_t total = 0;
  for (bool b : bad) total += b ? 1 : 0;
  if (map.bad_bytes() != total) std::abort();
  const auto ranges = map.bad_ranges();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].begin >= ranges[i].end) std::abort();
    if (i > 0 && ranges[i - 1].end >= ranges[i].begin) std::abort();
    for (std::uint64_t at = ranges[i].begin; at < ranges[i].end; ++at) {
      if (!bad[at]) std::abort();
    }
  }
  // Each row's status is the model's at every byte.
  for (const auto& row : map.rows(kSpace)) {
    for (std::uint64_t at = row.pos; at < row.pos + row.size; ++at) {
      const char want = bad[at] ? '-' : read[at] ? '+' : '?';
      if (row.status != want) std::abort();
    }
  }
  if (size >= 2) {
    const core::ByteInterval query{data[0], data[size - 1]};
    std::uint64_t inside = 0;
    for (const auto& r : map.overlaps(query)) {
      if (r.begin < query.begin || r.end > query.end) std::abort();
      inside += r.length();
    }
    std::uint64_t want = 0;
    for (std::uint64_t at = query.begin; at < query.end; ++at) want += bad[at] ? 1 : 0;
    if (inside != want) std::abort();
  }
  return 0;
}
