#pragma once
// The command router shared by the desktop shell and the CLI: exact command
// names, argument reading with the bridge's error texts, JSON answers.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace data_recovery::app {

struct RouterAnswer {
  bool ok = false;         // true: resolve with `value`; false: reject with it
  nlohmann::json value;    // ScanResult object or message string; an error is a string
};

// True when `name` is exactly one of the two command names.
[[nodiscard]] bool is_routed_command(std::string_view name);

// Reads the arguments and runs the command; nothing when the name is not routed.
[[nodiscard]] std::optional<RouterAnswer> route_command(std::string_view name, const nlohmann::json& args);

}  // namespace data_recovery::app
