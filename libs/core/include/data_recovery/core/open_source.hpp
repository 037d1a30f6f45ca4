#pragma once
// The one way a path becomes a source: every command, the CLI and the window
// open what the user names through here.

#include <expected>
#include <filesystem>
#include <memory>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {

// Opens `path` read-only as a source: a disk image file, or a block device
// sized by the device itself with its logical sector size. A directory, FIFO,
// socket or character device fails with UnsupportedSource; a path that cannot
// be opened fails with Io. A file with the EWF signature opens its whole
// segment set through libewf (EwfSource), and a file named as the first part
// of a split raw image its whole set (SplitRawSource); a set that is
// incomplete or out of order fails with ImageSet.
[[nodiscard]] std::expected<std::unique_ptr<BlockSource>, ReadError> open_source(const std::filesystem::path& path);

}  // namespace data_recovery::core
