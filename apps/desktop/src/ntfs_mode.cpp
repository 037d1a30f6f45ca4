// Mode "ntfs" of the two commands: list the first MFT records of a volume with
// the NTFS scan report, and recover one file by its MFT record number.
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <variant>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/scan_report/ntfs_scan_report.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace data_recovery::app {

namespace {
namespace text {
constexpr std::string_view kBadMftId = "無效的 MFT ID: {}";
constexpr std::string_view kNoSuchRecord = "找不到索引為 {} 的 MFT 紀錄";
constexpr std::string_view kStreamId =
    "ID {} 是 MFT 紀錄 {} 的第 {} 個具名資料流，不是 MFT 紀錄；目前只能復原紀錄的未命名資料流";
}  // namespace text

bool is_cancelled_read(const fs_ntfs::NtfsError& error) {
  const auto* read = std::get_if<fs_ntfs::ntfs_errors::Read>(&error.kind);
  if (read == nullptr) return false;
  const auto* io = std::get_if<core::read_errors::Io>(&read->error.kind);
  return io != nullptr && io->code == ECANCELED;
}

// A record slot that was never written: its signature is all zeros.
bool is_unwritten_slot(const fs_ntfs::NtfsError& error) {
  const auto* bad = std::get_if<fs_ntfs::ntfs_errors::InvalidMftSignature>(&error.kind);
  return bad != nullptr && bad->bytes == std::array<std::uint8_t, 4>{};
}

// The number of records the MFT holds, from the length of record 0's unnamed
// $DATA; nothing when that record does not give it.
std::optional<std::uint64_t> mft_length_in_records(const fs_ntfs::NtfsBootSector& boot,
                                                   const fs_ntfs::MftRecord& record) {
  const auto record_size = boot.file_record_size();
  if (!record_size || *record_size == 0) return std::nullopt;
  for (const auto& attribute : record.attributes) {
    if (attribute.attribute_type != fs_ntfs::AttributeType::Data || attribute.name) continue;
    if (const auto* nr = std::get_if<fs_ntfs::attribute_forms::NonResident>(&attribute.form)) {
      return nr->data_size / *record_size;
    }
  }
  return std::nullopt;
}

std::string unwritten_slot_text() { return fs_ntfs::NtfsError{fs_ntfs::ntfs_errors::InvalidMftSignature{}}.display(); }

// Where the MFT's size is unknown (the contiguous layout), a whole-MFT scan
// ends after this many positions in a row that hold no record: 1,024 records
// are 1 MiB of the usual size, far more than any stretch of free slots within
// an MFT that Windows or ntfs-3g writes, and little to read past its end.
constexpr std::uint64_t kGuessedEndGap = 1024;

std::string_view layout_name(fs_ntfs::MftLayoutSource source) {
  switch (source) {
    case fs_ntfs::MftLayoutSource::Runs:
      return "runs";
    case fs_ntfs::MftLayoutSource::MirrorRuns:
      return "mirror_runs";
    case fs_ntfs::MftLayoutSource::Contiguous:
      return "contiguous";
  }
  return "contiguous";
}

// The positions a whole-MFT scan walks on the contiguous layout: those lying
// between the MFT's start and the end of the volume or the source, whichever
// comes first.
std::uint64_t contiguous_positions(const core::BlockSource& source, const fs_ntfs::NtfsBootSector& boot,
                                   std::uint64_t offset) {
  const auto mft_offset = boot.mft_offset();
  const auto record_size = boot.file_record_size();
  const auto volume_size = boot.total_size_bytes();
  if (!mft_offset || !record_size || *record_size == 0) return 0;
  std::uint64_t end = source.size();
  if (volume_size) end = std::min(end, core::checked_add(offset, *volume_size).value_or(end));
  const auto start = core::checked_add(offset, *mft_offset);
  if (!start || *start >= end) return 0;
  return (end - *start) / *record_size;
}
}  // namespace

std::expected<ScanModel, std::string> model_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                 std::uint64_t count, const ProgressFn& progress) {
  const auto boot = fs_ntfs::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  // The MFT is read through its own runs, so that a fragmented MFT is read
  // whole; a count beyond its records reads them all. Where the layout is not
  // known, the MFT is one stretch from its first cluster, and the whole MFT
  // ends where the records run out.
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, offset);
  const auto mft_records = layout.record_count();
  const bool guess_end = !mft_records && count == kWholeMft;
  const std::uint64_t walk = mft_records ? std::min(count, *mft_records)
                             : guess_end ? contiguous_positions(source, *boot, offset)
                                         : count;
  // Each record is mapped to its entries and counted for the report as soon as
  // it is parsed, and then dropped: the scan keeps entries, not records. A
  // record that cannot be read or parsed is a damaged place and the scan goes
  // on with the next one; the listing and the report hold the records that
  // were read. A record's id is its position in the MFT, whatever number its
  // header carries.
  const auto record_size = boot->file_record_size();
  vfs::NtfsEntryMapper mapper;
  // Room for one entry per record walked, as far as the source can hold records.
  if (record_size && *record_size != 0) {
    mapper.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(walk, source.size() / *record_size)));
  }
  scan_report::NtfsRecordTally tally;
  std::vector<core::DamageEntry> damage;
  // Slots never written (their signature is zero) after the last record that
  // was read are the unused end of the MFT, not damage; those followed by a
  // record are damage after all. The places met since the last record wait
  // here until that is known; an unwritten slot waits without its text.
  struct Pending {
    fs_ntfs::MftPlace place;
    std::string error;  // empty for an unwritten slot
  };
  std::vector<Pending> pending;
  // Positions at or past the MFT's end, as record 0 gives its length, hold no
  // records at all: what is read there is neither listed nor damage.
  std::optional<std::uint64_t> mft_end;
  std::size_t past_end = 0;
  bool gap_ended = false;  // a whole-MFT scan on the contiguous layout met the end it guesses
  const auto settle = [&](bool keep_unwritten) {
    std::size_t dropped = 0;
    for (auto& p : pending) {
      if (p.error.empty() && !keep_unwritten) {
        ++dropped;
        continue;
      }
      damage.push_back(core::DamageEntry{p.place.offset, fmt::format("MFT record {}", p.place.record),
                                         p.error.empty() ? unwritten_slot_text() : std::move(p.error)});
    }
    pending.clear();
    return dropped;
  };
  const auto read = layout.for_each_record(
      source, static_cast<std::size_t>(walk),
      [&](std::size_t index, fs_ntfs::MftRecord& record) {
        // What parses past the MFT's end (a copy kept in the log, say) is no
        // record of this MFT: neither listed nor damage.
        if (mft_end && index >= *mft_end) {
          ++past_end;
          return;
        }
        settle(true);
        if (index == 0 && !mft_records) mft_end = mft_length_in_records(*boot, record);
        mapper.add(index, record);
        tally.add(index, record);
      },
      progress,
      [&](const fs_ntfs::NtfsError& error) {
        // A read refused because the job was stopped is not damage: the walk ends.
        if (is_cancelled_read(error)) return false;
        if (mft_end && error.place && error.place->record >= *mft_end) {
          ++past_end;
          return true;
        }
        // A record on unreadable sectors is damage for that reason, even
        // where it reads as a slot never written.
        if (error.place && record_size) {
          const auto bad = source.unreadable_in({error.place->offset, error.place->offset + *record_size});
          if (!bad.empty()) {
            pending.push_back(Pending{*error.place, core::unreadable_text(bad)});
            return true;
          }
        }
        fs_ntfs::NtfsError bare = error;
        bare.place.reset();
        pending.push_back(Pending{error.place.value_or(fs_ntfs::MftPlace{}),
                                  is_unwritten_slot(error) ? std::string() : bare.display()});
        if (guess_end && pending.size() >= kGuessedEndGap) {
          gap_ended = true;
          return false;
        }
        return true;
      });
  // Past the guessed end of an MFT of unknown size, nothing is a record of it.
  if (gap_ended) {
    past_end += pending.size();
    pending.clear();
  }
  const std::size_t unwritten = settle(false);
  if (!read && !gap_ended) return std::unexpected(read.error().display());
  note_unreadable_places(damage, source, offset, record_size.value_or(1024),
                         [](std::uint64_t) { return std::string("area read for the MFT"); });
  auto tree = std::make_shared<const vfs::VfsTree>(vfs::VfsTree::build(mapper.finish()));
  // The report counts over a tree of the same records; the listing's tree is
  // that tree, so it is built once.
  const auto report = scan_report::NtfsScanReport::from_tally_and_tree(*boot, tally, *tree);
  if (!report) return std::unexpected(report.error().display());
  ScanModel model;
  model.mode = "ntfs";
  model.offset = offset;
  model.heading = "NTFS Scan Report";
  model.lines_end_with_line_feed = true;
  for (const auto& [key, value] : report->fields())
    model.fields.push_back({std::string(key), fmt::format("{}", value)});
  // How many records the MFT holds, where its size is known, and where the
  // positions of its records were taken from.
  if (mft_records) model.fields.push_back({"mft_records", fmt::format("{}", *mft_records)});
  model.fields.push_back({"mft_layout", std::string(layout_name(layout.source()))});
  // Asked-for records that are none: never written after the last record, or past the MFT's end.
  if (unwritten + past_end != 0) model.fields.push_back({"unused_records", fmt::format("{}", unwritten + past_end)});
  model.tree = std::move(tree);
  model.damage = std::move(damage);
  // Every record of the MFT was walked: the whole MFT was asked for, or at
  // least as many records as it holds.
  model.whole_volume = count == kWholeMft || (mft_records && count >= *mft_records);
  model.volume = NtfsVolumeModel{*boot, layout};
  return model;
}

std::expected<ScanResult, std::string> scan_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                 std::uint64_t count, const ProgressFn& progress, bool defer_listing) {
  auto model = model_ntfs(source, offset, count, progress);
  if (!model) return std::unexpected(std::move(model.error()));
  return scan_result_of(std::make_shared<const ScanModel>(std::move(*model)), defer_listing);
}

std::expected<RecoveredData, std::string> extract_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                       std::string_view selected_id, const ProgressFn& progress) {
  // The boot sector comes first: on a source that is not NTFS its error wins
  // over a malformed id.
  const auto boot = fs_ntfs::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  const auto id = parse_selected_id(selected_id);
  if (!id) return std::unexpected(fmt::format(fmt::runtime(text::kBadMftId), id.error()));
  // A listing's named-stream id is record + k × 2^48; when that record could
  // be one of the volume's, the id is one copied from a listing.
  const std::uint64_t id_record = *id % vfs::kNtfsStreamIdStep;
  const auto record_size = boot->file_record_size();
  if (*id >= vfs::kNtfsStreamIdStep && record_size && *record_size != 0 && id_record < source.size() / *record_size) {
    return std::unexpected(fmt::format(fmt::runtime(text::kStreamId), *id, id_record, *id / vfs::kNtfsStreamIdStep));
  }
  // Records 0 to id; the largest id has no successor, so none are asked for.
  const std::uint64_t count = *id == std::numeric_limits<std::uint64_t>::max() ? 0 : *id + 1;
  // The records up to the selected one are read; the selected one is kept,
  // and so are extension records that name it as their base, which its
  // attribute list may point to. A damaged record before it is passed over,
  // as the scan passes it over (an extension record among them is then
  // missed and named when the attribute list asks for it); the selected
  // record itself must read and parse.
  std::optional<fs_ntfs::MftRecord> selected;
  std::map<std::uint64_t, fs_ntfs::MftRecord> extensions;
  const auto read = fs_ntfs::for_each_mft_record(
      source, *boot, offset, count,
      [&](std::size_t index, fs_ntfs::MftRecord& record) {
        if (index == *id) {
          selected = std::move(record);
        } else if (record.is_extension() && (record.base_record_reference & (vfs::kNtfsStreamIdStep - 1)) == *id) {
          extensions.emplace(index, std::move(record));
        }
      },
      progress,
      [&](const fs_ntfs::NtfsError& error) {
        return !is_cancelled_read(error) && error.place && error.place->record != *id;
      });
  if (!read) return std::unexpected(read.error().display());
  if (!selected) return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchRecord), *id));
  // Extension records past the selected one are read directly by position.
  const auto lookup = [&](std::uint64_t number) -> std::expected<fs_ntfs::MftRecord, fs_ntfs::NtfsError> {
    if (const auto it = extensions.find(number); it != extensions.end()) return it->second;
    return fs_ntfs::read_mft_record(source, *boot, offset, number);
  };
  const auto stream = fs_ntfs::gather_unnamed_data(source, *boot, offset, *selected, *id, lookup);
  if (!stream) return std::unexpected(stream.error().display());
  // The digest for the manifest follows the reading, block by block, on a
  // thread of its own.
  RecoveredData data;
  data.source_record = *id;
  data.digest = std::make_unique<core::FollowingSha256>();
  std::vector<fs_ntfs::MissingBytes> missing;
  const auto read_data =
      fs_ntfs::extract_stream_into(source, *boot, offset, *stream, data.bytes, missing,
                                   [digest = data.digest.get()](std::span<const std::uint8_t> output,
                                                                std::size_t ready) { digest->follow(output, ready); });
  if (!read_data) return std::unexpected(read_data.error().display());
  // Zeros stand where the file's clusters could not be found; the file is partial.
  for (const auto& range : missing) data.missing.push_back({range.offset, range.length});
  return data;
}

namespace {
std::expected<LocatedFile, std::string> locate_ntfs_with(const core::BlockSource& source, std::uint64_t offset,
                                                         std::string_view selected_id, const NtfsVolumeModel* kept);
}  // namespace

std::expected<LocatedFile, std::string> locate_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                    std::string_view selected_id) {
  return locate_ntfs_with(source, offset, selected_id, nullptr);
}

std::expected<LocatedFile, std::string> locate_ntfs(const core::BlockSource& source, std::uint64_t offset,
                                                    std::string_view selected_id, const NtfsVolumeModel& kept) {
  return locate_ntfs_with(source, offset, selected_id, &kept);
}

namespace {
std::expected<LocatedFile, std::string> locate_ntfs_with(const core::BlockSource& source, std::uint64_t offset,
                                                         std::string_view selected_id, const NtfsVolumeModel* kept) {
  // The same checks, in the same order, as extract_ntfs; only the records
  // before the selected one are not read. A kept volume gives the boot sector
  // and the MFT layout as they were read from the same unchanged source.
  const auto boot = kept != nullptr ? std::expected<fs_ntfs::NtfsBootSector, fs_ntfs::NtfsError>(kept->boot)
                                    : fs_ntfs::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  const auto id = parse_selected_id(selected_id);
  if (!id) return std::unexpected(fmt::format(fmt::runtime(text::kBadMftId), id.error()));
  const std::uint64_t id_record = *id % vfs::kNtfsStreamIdStep;
  const auto record_size = boot->file_record_size();
  if (*id >= vfs::kNtfsStreamIdStep && record_size && *record_size != 0 && id_record < source.size() / *record_size) {
    return std::unexpected(fmt::format(fmt::runtime(text::kStreamId), *id, id_record, *id / vfs::kNtfsStreamIdStep));
  }
  // The checks the walk over records 0 to id makes before it reads any.
  const auto mft_offset = boot->mft_offset();
  if (!mft_offset) return std::unexpected(mft_offset.error().display());
  const auto mft_start = core::checked_add(*mft_offset, offset);
  if (!mft_start) return std::unexpected(fs_ntfs::NtfsError{fs_ntfs::ntfs_errors::OffsetOverflow{}}.display());
  if (!record_size) return std::unexpected(record_size.error().display());
  // The largest id has no successor: no record is asked for.
  if (*id == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(fmt::format(fmt::runtime(text::kNoSuchRecord), *id));
  }
  if (*record_size == 0) {
    return std::unexpected(fs_ntfs::NtfsError{fs_ntfs::ntfs_errors::InvalidFileRecordSize{0}}.display());
  }
  const auto layout = kept != nullptr ? kept->layout : fs_ntfs::MftLayout::read(source, *boot, offset);
  // A record the MFT's runs place needs no room after the MFT's first
  // cluster; one guessed on a single stretch does.
  const auto mft_records = layout.record_count();
  const std::uint64_t count = *id + 1;
  const auto span = core::checked_mul(count, *record_size);
  const auto end = span ? core::checked_add(*mft_start, *span) : std::nullopt;
  if ((!mft_records || *id >= *mft_records) && (!end || *end > source.size())) {
    return std::unexpected(
        fs_ntfs::NtfsError{fs_ntfs::ntfs_errors::MftBeyondSource{count, *record_size, *mft_start, source.size()}}
            .display());
  }

  auto selected = layout.read_record(source, *id);
  if (!selected) {
    auto error = selected.error();
    // A record of more sectors than an update sequence array can count fails
    // the walk before any record is read, without naming one.
    if (boot->bytes_per_sector != 0 && *record_size / boot->bytes_per_sector > 0xFFFF - 1) error.place.reset();
    return std::unexpected(error.display());
  }
  // Extension records the attribute list names are read directly by number.
  const auto lookup = [&](std::uint64_t number) { return layout.read_record(source, number); };
  auto stream = fs_ntfs::gather_unnamed_data(source, *boot, offset, *selected, *id, lookup);
  if (!stream) return std::unexpected(stream.error().display());
  auto plan = fs_ntfs::plan_stream(source, *boot, offset, *stream);
  if (!plan) return std::unexpected(plan.error().display());

  LocatedFile file;
  file.source_record = *id;
  file.size = plan->size;
  file.deliver = [&source, boot = *boot, offset, stream = std::move(*stream), missing = std::move(plan->missing)](
                     core::DataSink& sink) -> std::expected<std::vector<safe_writer::MissingRange>, std::string> {
    auto delivered = fs_ntfs::extract_stream_to(source, boot, offset, stream, sink);
    if (!delivered) return std::unexpected(delivered.error().display());
    std::vector<safe_writer::MissingRange> ranges;
    for (const auto& range : missing) ranges.push_back({range.offset, range.length});
    return ranges;
  };
  return file;
}

}  // namespace

}  // namespace data_recovery::app
