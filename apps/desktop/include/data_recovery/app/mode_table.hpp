#pragma once
// The recovery modes in one table: a file-system driver or the carver per row,
// with what its listing's ids name and how one entry is found by its id. The
// extract command dispatches on it, the router answers it to the page
// ("list_recovery_modes"), and the CLI checks its mode option against it, so
// a new file system is a driver and a row.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/block_source.hpp"

namespace data_recovery::app {

// Finds one entry by the id its listing line carries, in a source opened
// read-only, with the volume at `offset`; fails with the command's error text.
using LocateFn = std::expected<LocatedFile, std::string> (*)(const core::BlockSource& source, std::uint64_t offset,
                                                             std::string_view selected_id, const ProgressFn& progress);

struct ModeRow {
  std::string_view name;        // the commands' `mode` argument, compared exactly
  std::string_view title;       // how the page names the mode
  std::string_view id_meaning;  // what a listing line's id names
  LocateFn locate;              // null: the mode lists but does not extract
  std::string_view headline;    // the first line of a complete recovery's message
  // The first line when the file did not come back whole: never the check mark.
  std::string_view partial_headline;
  std::string_view refusal;  // the extract command's answer when `locate` is null
  bool explains_wrong_mode;  // errors gain the hint of mode_hint.hpp
};

// Every mode, in the order the page offers them.
[[nodiscard]] std::span<const ModeRow> recovery_modes();
// The row named `name` exactly, or null.
[[nodiscard]] const ModeRow* find_mode(std::string_view name);

}  // namespace data_recovery::app
