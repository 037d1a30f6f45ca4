#pragma once
// The two recovery commands. Every failure is one user-visible text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace data_recovery::app {

struct ScanResult {
  std::string report;
  std::string vfs;
};

struct ScanArgs {
  std::string file_path;
  std::string mode;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

struct ExtractArgs {
  std::string file_path;
  std::string mode;
  std::uint64_t offset = 0;
  std::string selected_id;
  std::string output_path;
};

// Scans the source in the given mode; fails with the command's error text.
[[nodiscard]] std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args);

// Recovers one entry to the output path; answers the five-line success message
// or fails with the command's error text.
[[nodiscard]] std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args);

// Parses a selected id as an unsigned 64-bit decimal number (one leading "+"
// allowed); fails with the parse error text.
[[nodiscard]] std::expected<std::uint64_t, std::string> parse_selected_id(std::string_view text);

}  // namespace data_recovery::app
