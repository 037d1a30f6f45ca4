#pragma once
// The run list (mapping pairs) of a non-resident attribute.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "data_recovery/fs_ntfs/error.hpp"

namespace data_recovery::fs_ntfs {

// One decoded mapping pair.
struct DataRun {
  std::optional<std::int64_t> lcn;  // absolute logical cluster; absent for a sparse run; may be negative
  std::uint64_t vcn = 0;            // first virtual cluster, counted from 0 at the start of the list
  std::uint64_t length = 0;         // clusters
  bool operator==(const DataRun&) const = default;
};

// Decodes mapping pairs up to the 0x00 terminator. Each pair is a header byte
// (low nibble: size of the length field, 1..8; high nibble: size of the signed
// LCN delta, 0..8, 0 meaning sparse), the length, then the delta.
// Fails with InvalidDataRun carrying base_offset + the offending position (bad
// header, a pair that leaves the bytes, a missing terminator, an LCN that
// overflows), or OffsetOverflow when the VCNs overflow.
[[nodiscard]] std::expected<std::vector<DataRun>, NtfsError> parse_data_runs(std::span<const std::uint8_t> bytes,
                                                                             std::size_t base_offset);

}  // namespace data_recovery::fs_ntfs
