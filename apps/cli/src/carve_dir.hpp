#pragma once
// Carves a source and writes every carved file, with its manifest, into one
// output directory through the safe writer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"

namespace data_recovery::cli {

struct CarvedOutcome {
  file_carver::CarvedFile file;
  std::string name;                     // carved_OFFSET_SIZE.EXT
  std::string output;                   // where the file was (or would have been) written
  std::optional<std::string> manifest;  // the manifest path, when written
  std::optional<std::string> error;     // why this file was not written
};

struct CarveRun {
  std::uint64_t source_size = 0;
  std::uint64_t unreadable_bytes = 0;
  std::size_t unreadable_ranges = 0;
  std::vector<CarvedOutcome> files;
  [[nodiscard]] std::size_t failed() const;
};

// Checks the source and the output directory, carves the whole source and
// writes each carved file; a file that fails is recorded and the rest go on.
// Fails with one error text, before anything is written, when the source is
// missing or unreadable, the output directory is the source's own directory or
// not a directory, or it cannot be created.
// Unreadable sectors do not stop the carve: files over them are written with
// zeros there and a manifest that names them. When `bad_sector_map` is not
// empty the map of unreadable sectors is written there in GNU ddrescue's
// mapfile format. An output directory or map on the disk the source belongs to
// is refused before anything is read.
[[nodiscard]] std::expected<CarveRun, std::string> carve_into_directory(const std::string& source_path,
                                                                        const std::string& output_dir,
                                                                        const app::ProgressFn& progress,
                                                                        const std::string& bad_sector_map = {});

}  // namespace data_recovery::cli
