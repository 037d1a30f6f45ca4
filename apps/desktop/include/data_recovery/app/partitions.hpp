#pragma once
// Listing the volumes of a source: its partition table and, on request, the
// search for volumes no table points to. The CLI prints it as text or JSON; the
// router answers the JSON.

#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "data_recovery/app/commands.hpp"

namespace data_recovery::app {

struct PartitionsArgs {
  std::string file_path;
  bool deep = false;          // also search for lost volumes
  bool every_sector = false;  // the search looks at every sector
};

// Lists the source's partitions as JSON: scheme, sector_size, partitions
// (number, slot, start and length in bytes, type, name, filesystem), layout,
// unallocated, notes, unreadable_bytes and unreadable_ranges where sectors
// could not be read (they read as zeros), and with `deep` found (and stopped
// and searched when the job was asked to stop). The deep search reports its
// progress to `job` (phase "deep_search") and ends at its next read once the
// job is asked to stop. Fails with the command's error text.
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> list_partitions_json(
    const PartitionsArgs& args, const core::JobContext& job = core::JobContext());

// The same listing as text in the shape of sleuthkit's mmls, with sizes and
// file systems, then the notes and the found volumes.
[[nodiscard]] std::expected<std::string, std::string> list_partitions_text(
    const PartitionsArgs& args, const core::JobContext& job = core::JobContext());

// The byte offset of the n-th partition (from 1) of the source's list; fails
// with the command's error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> partition_offset(const std::string& file_path,
                                                                         std::uint64_t number);

}  // namespace data_recovery::app
