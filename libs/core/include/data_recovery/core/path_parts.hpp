#pragma once
// A path seen as its sequence of components, the way the writer's checks and a
// source's label need it: repeated separators count as one, a trailing separator
// is ignored, and a "." is dropped unless it begins the path. ".." is kept as it
// stands and nothing touches the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace data_recovery::core {

// The components in order; a leading "/" is its own first component.
[[nodiscard]] std::vector<std::string> path_components(const std::filesystem::path& path);

// True when both paths have the same component sequence.
[[nodiscard]] bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The final component when it is a name (not "/", "." or ".."); nothing otherwise.
[[nodiscard]] std::optional<std::string> path_file_name(const std::filesystem::path& path);

// The path without its final component, taken byte for byte from the front of
// `path` (a bare name gives the empty path); nothing for "/" and the empty path.
[[nodiscard]] std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

}  // namespace data_recovery::core
