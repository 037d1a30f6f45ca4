#pragma once
// What a failed volume read says next: when the bytes at the offset are another
// file system, or the source starts with a partition table, the error is
// followed by a line that names what is there and what to do instead.

#include <cstdint>
#include <string>
#include <string_view>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::app {

// The hint line for a read in `mode` ("ntfs", "exfat", "apfs") that failed at
// `offset`, or an empty text when the source shows nothing else there. It only
// reads the head of the volume and, at offset 0, the partition table.
[[nodiscard]] std::string wrong_mode_hint(const core::BlockSource& source, std::string_view mode, std::uint64_t offset);

// `error` with the hint on a line of its own after it, or `error` alone.
[[nodiscard]] std::string explain_wrong_mode(const core::BlockSource& source, std::string_view mode,
                                             std::uint64_t offset, std::string error);

}  // namespace data_recovery::app
