#include "data_recovery/app/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/mode_hint.hpp"
#include "data_recovery/app/mode_table.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/app/streamed_output.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/file_carver/formats.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"

namespace data_recovery::app {

namespace {

// The commands' own messages; every other error text comes from the layer below
// unchanged. Arguments are shown as received, with bytes that are not valid
// UTF-8 (possible from the command line, never from JSON) as U+FFFD.
namespace text {
constexpr std::string_view kScanSourceMissing = "找不到指定的來源映像檔或設備：{}";
constexpr std::string_view kScanModeUnknown = "不支援的掃描模式：{}";
constexpr std::string_view kExtractSourceMissing = "找不到指定的來源映像檔：{}";
constexpr std::string_view kExtractModeUnknown = "不支援的復原模式：{}";
constexpr std::string_view kBadCarveOffset = "無效的特徵偏移量：{}";
constexpr std::string_view kNoCarvedFileAtOffset = "找不到該特徵起點的彫刻檔案";
constexpr std::string_view kShortCarvedRead = "無法讀取完整的檔案資料區段";
constexpr std::string_view kCarvedFileChanged = "來源在掃描後已變更，彫刻檔案的內容與掃描時不符；請重新掃描後再復原";
constexpr std::string_view kScanCancelled = "已取消掃描";
constexpr std::string_view kExtractCancelled = "已取消復原，未寫出任何檔案";
constexpr std::string_view kMissingRanges = "缺少的區段（位元組，以零填補）：{}";
constexpr std::string_view kMapNotWritten = "無法寫入壞軌對照表 {}：{}";
}  // namespace text

// The metadata query on a path, following symbolic links. A path holding a NUL
// byte cannot name anything the operating system would open, so the query fails
// for it rather than asking about the shorter path before the NUL.
std::optional<struct stat> stat_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// An image file or a block device; anything else is refused with its reason.
[[nodiscard]] std::expected<std::unique_ptr<core::BlockSource>, std::string> open_source(const std::string& path) {
  auto source = core::open_source(path);
  if (!source) return std::unexpected(source.error().display());
  return std::move(*source);
}

// Where a command's reads go: the stack over the opened source, and the size
// of that source once opened, for the mapfile.
struct Reading {
  const core::JobContext& job;
  core::BadSectorMap& map;
  std::uint64_t source_size = 0;

  [[nodiscard]] std::expected<std::unique_ptr<SourceStack>, std::string> open(const std::string& path) {
    auto stack = SourceStack::open(path, job, map);
    if (stack) source_size = (*stack)->size();
    return stack;
  }
};

// Passes a carved file's bytes on to `inner` and hashes them on the way, so
// that a file found in a kept carve is known to be the one that was carved.
class DigestingSink final : public core::DataSink {
 public:
  explicit DigestingSink(core::DataSink& inner) : inner_(inner) {}
  [[nodiscard]] std::span<std::uint8_t> block() override {
    last_ = inner_.block();
    return last_;
  }
  [[nodiscard]] bool put(std::size_t n) override {
    hash_.update(last_.first(std::min(n, last_.size())));
    return inner_.put(n);
  }
  void read_from(std::uint64_t file_offset, std::uint64_t source_offset, std::uint64_t length) override {
    inner_.read_from(file_offset, source_offset, length);
  }
  [[nodiscard]] std::string digest() && { return std::move(hash_).finalize_hex(); }

 private:
  core::DataSink& inner_;
  std::span<std::uint8_t> last_;
  core::Sha256 hash_;
};

// Refuses, before the source is read, an output on the disk being read.
[[nodiscard]] std::expected<void, std::string> check_outputs(const std::string& source,
                                                             std::initializer_list<std::string_view> outputs) {
  for (const auto output : outputs) {
    if (output.empty()) continue;
    if (auto ok = safe_writer::check_not_on_source_disk(source, std::string(output)); !ok) {
      return std::unexpected(ok.error().display());
    }
  }
  return {};
}

// Refuses a bad-sector map path where replacing the file could reach the
// source: the map is replaced when it exists, so it never goes where the
// source or another name of it lies.
[[nodiscard]] std::expected<void, std::string> check_map_path(const std::string& source, const std::string& map) {
  if (map.empty()) return {};
  if (auto ok = safe_writer::check_replaced_output(source, map); !ok) return std::unexpected(ok.error().display());
  return {};
}

// Writes the map when one was asked for; a map that cannot be written turns
// the answer into that failure, unless the command failed already.
template <typename T>
std::expected<T, std::string> with_map_written(std::expected<T, std::string> result, const std::string& path,
                                               const Reading& reading) {
  if (path.empty() || reading.source_size == 0) return result;
  auto written = reading.map.write_mapfile(path, reading.source_size);
  if (!written && result) {
    return std::unexpected(
        fmt::format(fmt::runtime(text::kMapNotWritten), core::lossy_utf8(path), written.error().display()));
  }
  return result;
}

std::string success_message(const ModeRow& mode, const safe_writer::RecoveryManifest& manifest) {
  std::string message =
      fmt::format("{}\n輸出路徑：{}\n雜湊清單：{}\n大小：{} 位元組\nSHA-256：{}",
                  manifest.partial() ? mode.partial_headline : mode.headline, core::display_path(manifest.output),
                  core::display_path(manifest.manifest_path), manifest.bytes_written, manifest.sha256);
  if (manifest.partial()) {
    std::string ranges;
    for (const auto& range : manifest.missing) {
      if (!ranges.empty()) ranges += ", ";
      fmt::format_to(std::back_inserter(ranges), "{}-{}", range.offset, range.offset + range.length);
    }
    message += "\n" + fmt::format(fmt::runtime(text::kMissingRanges), ranges);
  }
  return message;
}

// Writes a located file block by block: the output is opened when its first
// block is asked for, each block is hashed and written while the next is read,
// and the file and its manifest are named once all of it is there. A stop
// requested through the job, a failed write or a failed read leaves nothing.
std::expected<std::string, std::string> stream_recovered(
    const ExtractArgs& args, const core::JobContext& job, const ModeRow& mode, std::optional<std::uint64_t> record,
    const std::function<std::expected<std::vector<safe_writer::MissingRange>, std::string>(core::DataSink&)>& deliver,
    const std::function<std::string(std::string)>& explain, std::uint64_t size) {
  StreamedOutput output(args.file_path, args.output_path, &job);
  output.report_progress(size, args.mode);
  auto missing = deliver(output);
  if (job.stop_requested()) return std::unexpected(std::string(text::kExtractCancelled));
  if (!missing) {
    if (const auto& failed = output.error()) return std::unexpected(failed->display());
    return std::unexpected(explain(std::move(missing.error())));
  }
  auto manifest = output.commit(record, std::move(*missing));
  if (!manifest) return std::unexpected(manifest.error().display());
  return success_message(mode, *manifest);
}

// A carved file found in the carve of this source's scan, when one is kept;
// otherwise the source is carved again. A file found in a kept carve is read
// with its digest checked against the carve's, since a device's identity does
// not change with its contents: a file that no longer matches is refused
// before its output gets a name. A file with unreadable sectors is not
// checked, its zeros may fall differently on another read.
std::expected<LocatedFile, std::string> locate_carved_after_scan(const core::BlockSource& source, const ScanModel* kept,
                                                                 std::string_view selected_id,
                                                                 const ProgressFn& progress) {
  const auto* carve = kept != nullptr ? std::get_if<CarveModel>(&kept->volume) : nullptr;
  if (carve == nullptr) return locate_carved(source, selected_id, progress);
  const auto wanted = parse_selected_id(selected_id);
  if (!wanted) return std::unexpected(fmt::format(fmt::runtime(text::kBadCarveOffset), wanted.error()));
  const file_carver::CarvedFile* found = carve->find(*wanted);
  if (found == nullptr) return std::unexpected(std::string(text::kNoCarvedFileAtOffset));
  LocatedFile located = located_carved_file(source, *found);
  if (!found->unreadable.empty()) return located;
  located.deliver = [&source, file = *found](
                        core::DataSink& sink) -> std::expected<std::vector<safe_writer::MissingRange>, std::string> {
    DigestingSink digesting(sink);
    if (auto delivered = deliver_carved(source, file, digesting); !delivered) {
      return std::unexpected(std::move(delivered.error()));
    }
    if (std::move(digesting).digest() != file.sha256) return std::unexpected(std::string(text::kCarvedFileChanged));
    return std::vector<safe_writer::MissingRange>{};
  };
  return located;
}

// Finds the selected entry, through the scan kept for this source when there
// is one: the NTFS boot sector and MFT layout, the exFAT entries' places, the
// carve.
std::expected<LocatedFile, std::string> locate_in_session(const Session& session, const ExtractArgs& args,
                                                          const ModeRow& mode, const ProgressFn& progress) {
  const core::BlockSource& source = session.stack->source();
  const ScanModel* kept = session.model.get();
  if (mode.name == "carver") return locate_carved_after_scan(source, kept, args.selected_id, progress);
  if (kept != nullptr) {
    if (const auto* ntfs = std::get_if<NtfsVolumeModel>(&kept->volume)) {
      return locate_ntfs(source, args.offset, args.selected_id, *ntfs);
    }
    if (const auto* exfat = std::get_if<ExfatVolumeModel>(&kept->volume)) {
      return locate_exfat(source, args.offset, args.selected_id, *exfat);
    }
  }
  return mode.locate(source, args.offset, args.selected_id, progress);
}

// Every mode that extracts: the mode's row (or the scan kept for the source)
// locates the entry in the source stack opened for the job (reads go on past
// unreadable sectors, which the delivery marks as missing), the frame streams
// it into the output.
std::expected<std::string, std::string> extract_with(const ExtractArgs& args, Reading& reading, const ModeRow& mode,
                                                     const ProgressFn& progress) {
  const core::JobContext& job = reading.job;
  auto stack = reading.open(args.file_path);
  if (!stack) return std::unexpected(std::move(stack.error()));
  const core::BlockSource& source = (*stack)->source();
  const auto explain = [&](std::string error) {
    if (job.stop_requested() || !mode.explains_wrong_mode) return error;
    return explain_wrong_mode(source, args.mode, args.offset, std::move(error));
  };
  Session session{std::move(*stack), nullptr};
  session.model = kept_session(*session.stack, mode.name, args.offset);
  session.kept = session.model != nullptr;
  auto located = locate_in_session(session, args, mode, progress);
  if (job.stop_requested()) return std::unexpected(std::string(text::kExtractCancelled));
  if (!located) return std::unexpected(explain(std::move(located.error())));
  return stream_recovered(args, job, mode, located->source_record, located->deliver, explain, located->size);
}

}  // namespace

bool source_path_exists(const std::string& path) { return stat_path(path).has_value(); }

SourceStack::SourceStack(std::unique_ptr<core::BlockSource> opened, const core::JobContext& job,
                         core::BadSectorMap& map)
    : opened_(std::move(opened)), job_(job), cancellable_(*opened_, job), resilient_(cancellable_, map) {
  job_.set_bad_sectors(&map);
}

SourceStack::~SourceStack() { job_.set_bad_sectors(nullptr); }

std::expected<std::unique_ptr<SourceStack>, std::string> SourceStack::open(const std::string& path,
                                                                           const core::JobContext& job,
                                                                           core::BadSectorMap& map) {
  auto opened = open_source(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<SourceStack>(new SourceStack(std::move(*opened), job, map));
}

std::optional<core::SourceIdentity> SourceStack::identity() const {
  const auto* file = dynamic_cast<const core::FileBlockSource*>(opened_.get());
  if (file == nullptr) return std::nullopt;
  auto id = file->identity();
  if (!id) return std::nullopt;
  return *id;
}

void note_unreadable_places(std::vector<core::DamageEntry>& damage, const core::BlockSource& source,
                            std::uint64_t begin, std::uint64_t place_size,
                            const std::function<std::string(std::uint64_t position)>& name) {
  if (begin >= source.size()) return;
  const auto bad = source.unreadable_in(core::ByteInterval{begin, source.size()});
  if (bad.empty()) return;
  std::vector<bool> covered(bad.size(), false);
  for (auto& place : damage) {
    const std::uint64_t end = place.position + std::min(place_size, UINT64_MAX - place.position);
    std::vector<core::ByteInterval> on_place;
    for (std::size_t i = 0; i < bad.size(); ++i) {
      const std::uint64_t from = std::max(bad[i].begin, place.position);
      const std::uint64_t to = std::min(bad[i].end, end);
      if (from >= to) continue;
      on_place.push_back({from, to});
      covered[i] = true;
    }
    if (!on_place.empty()) place.error = core::unreadable_text(on_place);
  }
  for (std::size_t i = 0; i < bad.size(); ++i) {
    if (!covered[i])
      damage.push_back(core::DamageEntry{bad[i].begin, name(bad[i].begin), core::unreadable_text({bad[i]})});
  }
}

void append_damage_lines(std::string& report, const std::vector<core::DamageEntry>& damage) {
  if (damage.empty()) return;
  std::vector<std::string> lines;
  lines.push_back(fmt::format("damaged_places: {}", damage.size()));
  for (const auto& place : damage) {
    lines.push_back(fmt::format("damaged_place: {} at byte {}: {}", place.what, place.position, place.error));
  }
  append_report_lines(report, lines);
}

void append_report_lines(std::string& report, const std::vector<std::string>& lines) {
  const bool ends_with_line_feed = !report.empty() && report.back() == '\n';
  for (const auto& line : lines) {
    if (ends_with_line_feed) {
      report += line;
      report += '\n';
    } else {
      report += '\n';
      report += line;
    }
  }
}

std::string_view carved_extension(std::string_view file_type) {
  const std::string_view extension = file_carver::extension_of(file_type);
  return extension.empty() ? "bin" : extension;
}

std::string carved_file_name(const file_carver::CarvedFile& file) {
  return fmt::format("carved_{}_{}.{}", file.offset, file.size, carved_extension(file.file_type));
}

std::expected<std::vector<file_carver::CarvedFile>, std::string> carve_whole_source(const core::BlockSource& source,
                                                                                    const ProgressFn& progress) {
  file_carver::CarveOptions options;
  options.chunk_size = 262'144;
  options.overlap = 4'096;
  if (progress) options.on_progress = progress;
  auto carved = file_carver::carve_source(source, options);
  if (!carved) return std::unexpected(carved.error().display());
  return std::move(*carved);
}

std::expected<std::vector<std::uint8_t>, std::string> read_carved_bytes(const core::BlockSource& source,
                                                                        const file_carver::CarvedFile& file) {
  // The carver bounds every size by its type's limit (at most 100 MiB) and by
  // the source, so the buffer is bounded too.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(file.size), 0);
  const auto outcome = source.read_at(file.offset, bytes);
  if (!outcome) return std::unexpected(outcome.error().display());
  if (outcome->bytes_read < bytes.size()) return std::unexpected(std::string(text::kShortCarvedRead));
  return bytes;
}

std::expected<void, std::string> deliver_carved(const core::BlockSource& source, const file_carver::CarvedFile& file,
                                                core::DataSink& sink) {
  for (std::uint64_t done = 0; done < file.size;) {
    const auto block = sink.block();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), file.size - done));
    std::size_t got = 0;
    while (got < n) {
      const auto outcome = source.read_at(file.offset + done + got, block.subspan(got, n - got));
      if (!outcome) return std::unexpected(outcome.error().display());
      if (outcome->bytes_read == 0) return std::unexpected(std::string(text::kShortCarvedRead));
      got += std::min(outcome->bytes_read, n - got);
    }
    sink.read_from(done, file.offset + done, n);
    if (!sink.put(n)) return std::unexpected(std::string());
    done += n;
  }
  return {};
}

std::expected<LocatedFile, std::string> locate_carved(const core::BlockSource& source, std::string_view selected_id,
                                                      const ProgressFn& progress) {
  // The command keeps no carve between calls, so the source is carved again to
  // find the file; the carve runs first: on a source that cannot be carved its
  // read error wins over a malformed id.
  auto carved = carve_whole_source(source, progress);
  if (!carved) return std::unexpected(std::move(carved.error()));
  const auto wanted = parse_selected_id(selected_id);
  if (!wanted) return std::unexpected(fmt::format(fmt::runtime(text::kBadCarveOffset), wanted.error()));
  const auto it = std::find_if(carved->begin(), carved->end(),
                               [&](const file_carver::CarvedFile& f) { return f.offset == *wanted; });
  if (it == carved->end()) return std::unexpected(std::string(text::kNoCarvedFileAtOffset));
  return located_carved_file(source, *it);
}

LocatedFile located_carved_file(const core::BlockSource& source, const file_carver::CarvedFile& file) {
  LocatedFile located;
  located.size = file.size;
  located.deliver = [&source,
                     file](core::DataSink& sink) -> std::expected<std::vector<safe_writer::MissingRange>, std::string> {
    auto delivered = deliver_carved(source, file, sink);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    return std::vector<safe_writer::MissingRange>{};
  };
  return located;
}

std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args) {
  return run_recovery_scan(args, ProgressFn{});
}

std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args, const ProgressFn& progress) {
  core::JobContext job([&progress](const core::JobProgress& p) {
    if (progress) progress(p.done, p.total);
  });
  return run_recovery_scan(args, job);
}

std::expected<ScanResult, std::string> run_recovery_scan(const ScanArgs& args, const core::JobContext& job) {
  if (!source_path_exists(args.file_path)) {
    return std::unexpected(fmt::format(fmt::runtime(text::kScanSourceMissing), core::lossy_utf8(args.file_path)));
  }
  const ProgressFn progress = [&job, &args](std::uint64_t done, std::uint64_t total) {
    job.progress(done, total, args.mode);
  };
  if (auto refused = check_map_path(args.file_path, args.bad_sector_map); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto refused = check_outputs(args.file_path, {args.bad_sector_map}); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  core::BadSectorMap map;
  Reading reading{job, map};
  auto result = [&]() -> std::expected<ScanResult, std::string> {
    const bool file_system = args.mode == "exfat" || args.mode == "ntfs" || args.mode == "apfs";
    if (!file_system && args.mode != "carver") {
      return std::unexpected(fmt::format(fmt::runtime(text::kScanModeUnknown), core::lossy_utf8(args.mode)));
    }
    std::shared_ptr<const ScanModel> model;
    {
      auto stack = reading.open(args.file_path);
      if (!stack) return std::unexpected(std::move(stack.error()));
      const core::BlockSource& source = (*stack)->source();
      auto scanned = scan_model(source, args, progress);
      if (!scanned) {
        if (!file_system || job.stop_requested()) return std::unexpected(std::move(scanned.error()));
        return std::unexpected(explain_wrong_mode(source, args.mode, args.offset, std::move(scanned.error())));
      }
      scanned->unreadable = map.bad_ranges();
      model = std::make_shared<const ScanModel>(std::move(*scanned));
      // A scan stopped on its way is not one to recover from.
      if (!job.stop_requested()) keep_session(**stack, model);
    }  // the source closes here, before the texts are built
    return scan_result_of(model, args.defer_listing);
  }();
  // A stopped scan answers that it was stopped, whatever the reader made of
  // the reads that failed after the request.
  if (job.stop_requested()) {
    return with_map_written<ScanResult>(std::unexpected(std::string(text::kScanCancelled)), args.bad_sector_map,
                                        reading);
  }
  // The damaged places reach whoever watches the job as well as the result.
  if (result) {
    for (const auto& place : result->damage) job.add_damage(place);
  }
  return with_map_written(std::move(result), args.bad_sector_map, reading);
}

std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args) {
  return run_recovery_extract(args, ProgressFn{});
}

std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args, const ProgressFn& progress) {
  core::JobContext job([&progress](const core::JobProgress& p) {
    if (progress) progress(p.done, p.total);
  });
  return run_recovery_extract(args, job);
}

std::expected<std::string, std::string> run_recovery_extract(const ExtractArgs& args, const core::JobContext& job) {
  if (!source_path_exists(args.file_path)) {
    return std::unexpected(fmt::format(fmt::runtime(text::kExtractSourceMissing), core::lossy_utf8(args.file_path)));
  }
  const ProgressFn progress = [&job, &args](std::uint64_t done, std::uint64_t total) {
    job.progress(done, total, args.mode);
  };
  const ModeRow* mode = find_mode(args.mode);
  if (mode != nullptr && mode->locate == nullptr) return std::unexpected(std::string(mode->refusal));
  if (auto refused = check_map_path(args.file_path, args.bad_sector_map); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  if (auto refused = check_outputs(args.file_path, {args.output_path, args.bad_sector_map}); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  core::BadSectorMap map;
  Reading reading{job, map};
  auto result = [&]() -> std::expected<std::string, std::string> {
    if (mode == nullptr) {
      return std::unexpected(fmt::format(fmt::runtime(text::kExtractModeUnknown), core::lossy_utf8(args.mode)));
    }
    return extract_with(args, reading, *mode, progress);
  }();
  // A file that was written stays reported as written; a failure after a stop
  // request is the stop's doing.
  if (!result && job.stop_requested()) result = std::unexpected(std::string(text::kExtractCancelled));
  return with_map_written(std::move(result), args.bad_sector_map, reading);
}

}  // namespace data_recovery::app
