#include "carve_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"

namespace data_recovery::cli {

namespace fs = std::filesystem;

std::size_t CarveRun::failed() const {
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const CarvedOutcome& o) { return o.error.has_value(); }));
}

namespace {

// Refuses an output directory that exists but is not a directory, or that is
// the source's own directory (the safe writer would refuse every file there).
[[nodiscard]] std::expected<void, std::string> check_output_dir(const std::string& source_path,
                                                                const fs::path& output_dir) {
  std::error_code ec;
  const auto status = fs::status(output_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fmt::format("cannot inspect output directory {}: {}", core::display_path(output_dir),
                                       ec.message()));
  }
  if (!fs::exists(status)) return {};  // created later; a new directory cannot be the source's
  if (!fs::is_directory(status)) {
    return std::unexpected(fmt::format("output directory {} is not a directory", core::display_path(output_dir)));
  }
  const fs::path source_dir = fs::absolute(fs::path(source_path), ec).parent_path();
  if (ec) return std::unexpected(fmt::format("cannot resolve source path: {}", ec.message()));
  const fs::path canonical_source_dir = fs::canonical(source_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve source directory: {}", ec.message()));
  const fs::path canonical_output = fs::canonical(output_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot resolve output directory: {}", ec.message()));
  if (canonical_output == canonical_source_dir) {
    return std::unexpected(fmt::format("output directory {} must not be the source directory {}",
                                       core::display_path(output_dir), core::display_path(canonical_source_dir)));
  }
  return {};
}

}  // namespace

std::expected<CarveRun, std::string> carve_into_directory(const std::string& source_path,
                                                         const std::string& output_dir,
                                                         const app::ProgressFn& progress) {
  if (!app::source_path_exists(source_path)) {
    return std::unexpected(fmt::format("找不到指定的來源映像檔：{}", core::lossy_utf8(source_path)));
  }
  const fs::path dir(output_dir);
  if (output_dir.empty()) return std::unexpected(std::string("output directory must not be empty"));
  if (auto ok = check_output_dir(source_path, dir); !ok) return std::unexpected(std::move(ok.error()));

  auto opened = core::open_source(source_path);
  if (!opened) return std::unexpected(opened.error().display());
  const std::unique_ptr<core::BlockSource> source = std::move(*opened);
  auto carved = app::carve_whole_source(*source, progress);
  if (!carved) return std::unexpected(std::move(carved.error()));

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("cannot create output directory {}: {}", core::display_path(dir), ec.message()));
  }

  CarveRun run;
  run.source_size = source->size();
  run.files.reserve(carved->size());
  for (auto& file : *carved) {
    CarvedOutcome outcome;
    outcome.name = app::carved_file_name(file);
    const fs::path output = dir / outcome.name;
    outcome.output = output.string();
    auto bytes = app::read_carved_bytes(*source, file);
    if (!bytes) {
      outcome.error = std::move(bytes.error());
    } else {
      auto manifest = safe_writer::write_recovered_file(source_path, output, *bytes, std::nullopt);
      if (manifest) {
        outcome.manifest = manifest->manifest_path.string();
      } else {
        outcome.error = manifest.error().display();
      }
    }
    outcome.file = std::move(file);
    run.files.push_back(std::move(outcome));
  }
  return run;
}

}  // namespace data_recovery::cli
