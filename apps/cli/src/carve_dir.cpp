#include "carve_dir.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/core/path_parts.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"

namespace data_recovery::cli {

namespace fs = std::filesystem;

std::size_t CarveRun::failed() const {
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const CarvedOutcome& o) { return o.error.has_value(); }));
}

namespace {

// The text of a refused output directory: the source's own directory and a
// directory below it each have their own.
[[nodiscard]] std::string directory_refusal(const fs::path& output_dir, const safe_writer::SafeWriterError& error) {
  if (const auto* inside = std::get_if<safe_writer::safe_writer_errors::InsideSource>(&error.kind)) {
    return fmt::format("output directory {} must not be {}the source directory {}", core::display_path(output_dir),
                       inside->depth == 0 ? "" : "inside ", core::display_path(inside->source_directory));
  }
  return error.display();
}

// Refuses, before the carve, an output directory that exists but is not a
// directory, or that is (or would be created in) the source's directory or
// any directory below it. A directory still to be created is judged by its
// nearest existing ancestor.
[[nodiscard]] std::expected<void, std::string> check_output_dir(const std::string& source_path,
                                                                const fs::path& output_dir) {
  std::error_code ec;
  const auto status = fs::status(output_dir, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        fmt::format("cannot inspect output directory {}: {}", core::display_path(output_dir), ec.message()));
  }
  if (fs::exists(status) && !fs::is_directory(status)) {
    return std::unexpected(fmt::format("output directory {} is not a directory", core::display_path(output_dir)));
  }
  fs::path existing = output_dir;
  while (!fs::exists(existing, ec)) {
    const auto parent = core::path_parent(existing);
    if (!parent || parent->empty()) {
      existing = parent ? fs::path(".") : existing;
      break;
    }
    existing = *parent;
  }
  auto opened = safe_writer::OutputDirectory::open(source_path, existing);
  if (!opened) return std::unexpected(directory_refusal(output_dir, opened.error()));
  return {};
}

// A carved file's bytes on their way to its output: hashed and written block
// by block, so that no file is held whole.
class CarvedFileSink final : public core::DataSink {
 public:
  CarvedFileSink(safe_writer::SafeOutput& out, std::uint64_t size)
      : out_(out), block_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kBlockSize)), 0) {}

  [[nodiscard]] std::span<std::uint8_t> block() override { return block_; }
  [[nodiscard]] bool put(std::size_t n) override {
    const auto bytes = std::span<const std::uint8_t>(block_).first(std::min(n, block_.size()));
    hash_.update(bytes);
    if (auto wrote = out_.write(bytes); !wrote) {
      error_ = wrote.error().display();
      return false;
    }
    return true;
  }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] std::string digest() && { return std::move(hash_).finalize_hex(); }

 private:
  static constexpr std::uint64_t kBlockSize = std::uint64_t{1} << 20;

  safe_writer::SafeOutput& out_;
  std::vector<std::uint8_t> block_;
  core::Sha256 hash_;
  std::string error_;
};

// Writes one carved file, read from the source as it is written; nothing of it
// is left behind when this fails.
[[nodiscard]] std::expected<std::string, std::string> write_carved(const safe_writer::OutputDirectory& dir,
                                                                   const std::string& name,
                                                                   const core::BlockSource& source,
                                                                   const file_carver::CarvedFile& file) {
  auto out = safe_writer::SafeOutput::open(dir, name);
  if (!out) return std::unexpected(out.error().display());
  CarvedFileSink sink(*out, file.size);
  if (auto delivered = app::deliver_carved(source, file, sink); !delivered) {
    // An empty text: the output refused the bytes and says why.
    if (delivered.error().empty()) return std::unexpected(sink.error());
    return std::unexpected(std::move(delivered.error()));
  }
  std::vector<safe_writer::MissingRange> missing;
  missing.reserve(file.unreadable.size());
  for (const auto range : file.unreadable) missing.push_back({range.begin, range.length()});
  auto manifest = out->commit(std::move(sink).digest(), std::nullopt, std::move(missing));
  if (!manifest) return std::unexpected(manifest.error().display());
  return manifest->manifest_path.string();
}

// Every refusal that comes before the carve: the source, the output directory
// and the bad-sector map's name.
[[nodiscard]] std::expected<void, std::string> check_outputs(const std::string& source_path, const fs::path& dir,
                                                             const std::string& bad_sector_map) {
  if (!app::source_path_exists(source_path)) {
    return std::unexpected(fmt::format("找不到指定的來源映像檔：{}", core::lossy_utf8(source_path)));
  }
  if (dir.empty()) return std::unexpected(std::string("output directory must not be empty"));
  if (auto ok = check_output_dir(source_path, dir); !ok) return ok;
  if (!bad_sector_map.empty()) {
    // The map is replaced when it exists: never where the source or another name of it lies.
    if (auto ok = safe_writer::check_replaced_output(source_path, bad_sector_map); !ok) {
      return std::unexpected(ok.error().display());
    }
  }
  for (const fs::path& output : {dir, fs::path(bad_sector_map)}) {
    if (output.empty()) continue;
    if (auto ok = safe_writer::check_not_on_source_disk(source_path, output); !ok) {
      return std::unexpected(ok.error().display());
    }
  }
  return {};
}

// Creates the output directory and opens it, checked once more now that it
// exists: every file goes into this very directory, whatever its path names
// while the files are written.
[[nodiscard]] std::expected<safe_writer::OutputDirectory, std::string> make_output_dir(const std::string& source_path,
                                                                                       const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("cannot create output directory {}: {}", core::display_path(dir), ec.message()));
  }
  auto out_dir = safe_writer::OutputDirectory::open(source_path, dir);
  if (!out_dir) return std::unexpected(directory_refusal(dir, out_dir.error()));
  return std::move(*out_dir);
}

// Writes each carved file into `out_dir`; a file that cannot be written is
// listed with its error and the others go on.
void write_all(const safe_writer::OutputDirectory& out_dir, const fs::path& dir, const core::BlockSource& source,
               std::vector<file_carver::CarvedFile> carved, CarveRun& run) {
  run.files.reserve(carved.size());
  for (auto& file : carved) {
    CarvedOutcome outcome;
    outcome.name = app::carved_file_name(file);
    outcome.output = (dir / outcome.name).string();
    auto manifest = write_carved(out_dir, outcome.name, source, file);
    if (manifest) {
      outcome.manifest = std::move(*manifest);
    } else {
      outcome.error = std::move(manifest.error());
    }
    outcome.file = std::move(file);
    run.files.push_back(std::move(outcome));
  }
}

}  // namespace

std::expected<CarveRun, std::string> carve_into_directory(const std::string& source_path, const std::string& output_dir,
                                                          const app::ProgressFn& progress,
                                                          const std::string& bad_sector_map) {
  const fs::path dir(output_dir);
  if (auto ok = check_outputs(source_path, dir, bad_sector_map); !ok) return std::unexpected(std::move(ok.error()));

  const core::JobContext job;
  core::BadSectorMap map;
  auto stack = app::SourceStack::open(source_path, job, map);
  if (!stack) return std::unexpected(std::move(stack.error()));
  const core::BlockSource& source = (*stack)->source();
  auto carved = app::carve_whole_source(source, progress);
  if (!carved) return std::unexpected(std::move(carved.error()));
  // The map is complete once the carve has read everything.
  if (!bad_sector_map.empty()) {
    if (auto written = map.write_mapfile(bad_sector_map, (*stack)->size()); !written) {
      return std::unexpected(fmt::format("cannot write the bad-sector map {}: {}", core::display_path(bad_sector_map),
                                         written.error().display()));
    }
  }
  auto out_dir = make_output_dir(source_path, dir);
  if (!out_dir) return std::unexpected(std::move(out_dir.error()));

  CarveRun run;
  run.source_size = source.size();
  run.unreadable_bytes = map.bad_bytes();
  run.unreadable_ranges = map.bad_range_count();
  write_all(*out_dir, dir, source, std::move(*carved), run);
  return run;
}

}  // namespace data_recovery::cli
