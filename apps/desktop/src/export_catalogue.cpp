/*
 * Turns a finished scan into a Catalogue, a set of functions that answer questions about one tree
 * entry at a time: where its bytes are, when it was modified, whether it is internal to the
 * volume. catalogue_of picks a builder by the kind of volume the model holds, then attaches the
 * model's tree. The NTFS functions read the entry's MFT record afresh and gather its stream from
 * that; the exFAT and carver ones look the entry up in the kept scan. Locating only plans the NTFS
 * extraction, and the bytes move when deliver is called. The block source is held by reference
 * throughout, so it must outlive the catalogue and each LocatedFile made from it.
 */
#include "export_catalogue.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "data_recovery/app/export.hpp"
#include "data_recovery/app/mode_table.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_walk.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/vfs/exfat_adapter.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace data_recovery::app::bulk {

namespace {

namespace text {
constexpr std::string_view kNoStream = "MFT 紀錄 {} 沒有名為 {} 的資料流";
constexpr std::string_view kNotInScan = "找不到 ID {} 的項目";
}  // namespace text

// NTFS keeps its own files in records 0 to 15, and below $Extend (record 11),
// whose subtree the recovery passes over with it.
constexpr std::uint64_t kFirstUserRecord = 16;
// The root directory sits below kFirstUserRecord yet holds the user's files, so the internal test
// has to exempt it.
constexpr std::uint64_t kRootRecord = 5;
constexpr std::uint32_t kDataType = 0x80;

// Whole seconds only: the nanosecond part is zero, and a time that could not be converted stays
// absent.
std::optional<timespec> at_seconds(std::optional<std::int64_t> seconds) {
  if (!seconds) return std::nullopt;
  return timespec{static_cast<time_t>(*seconds), 0};
}

// What the NTFS entries are read with; shared by the catalogue's functions.
struct NtfsVolume {
  const core::BlockSource& source;
  fs_ntfs::NtfsBootSector boot;
  std::uint64_t offset = 0;
  fs_ntfs::MftLayout layout;
};

// A named stream's id is its file's record number plus a multiple of the step, so the remainder is
// the record. An id below the step is the record number itself.
std::uint64_t record_of(vfs::VfsNodeId id) { return id % vfs::kNtfsStreamIdStep; }

// The pieces of one named $DATA stream: in the base record, and in the
// extension records its attribute list names.
struct Piece {
  // Where the piece starts within the stream, in clusters; gather_named sorts by it.
  std::uint64_t lowest_vcn = 0;
  // Not owned: points into the base record or into one of the extension records, which must stay
  // alive and unmoved while the piece is used.
  const fs_ntfs::NtfsAttribute* attribute = nullptr;
};

// An attribute without a name is the unnamed stream and fails here, even against an empty name.
bool is_named_data(const fs_ntfs::NtfsAttribute& a, const std::string& name) {
  return a.attribute_type == fs_ntfs::AttributeType::Data && a.name && *a.name == name;
}

// A resident value has no cluster range and counts as starting at 0.
std::uint64_t lowest_vcn_of(const fs_ntfs::NtfsAttribute& a) {
  const auto* form = std::get_if<fs_ntfs::attribute_forms::NonResident>(&a.form);
  return form == nullptr ? 0 : form->lowest_vcn;
}

void collect_pieces(const NtfsVolume& volume, const fs_ntfs::MftRecord& record, std::uint64_t number,
                    const std::string& name, std::vector<fs_ntfs::MftRecord>& others, std::vector<Piece>& pieces) {
  for (const auto& a : record.attributes) {
    if (is_named_data(a, name)) pieces.push_back({lowest_vcn_of(a), &a});
  }
  // A list that cannot be read is not an error: the pieces found in the base record still stand.
  // The second test below is for a record that simply has no list.
  const auto list = fs_ntfs::read_attribute_list(volume.source, volume.boot, volume.offset, record);
  if (!list) return;
  const std::optional<std::vector<fs_ntfs::AttributeListEntry>>& maybe = *list;
  if (!maybe) return;
  const std::vector<fs_ntfs::AttributeListEntry>& entries = *maybe;
  // Kept in place while the pieces point into them.
  others.reserve(entries.size());
  for (const auto& entry : entries) {
    // Entries that point back at the base record are skipped, as its attributes were taken by the
    // first loop; taking them again would double the pieces.
    if (entry.type_code != kDataType || entry.name != name || entry.record_number() == number) continue;
    auto other = volume.layout.read_record(volume.source, entry.record_number());
    // An extension record must still name this record as its base. One that was reused for another
    // file, or cannot be read, is passed over, and a later piece then shows the stretch as a gap.
    if (!other || record_of(other->base_record_reference) != number) continue;
    others.push_back(std::move(*other));
    for (const auto& a : others.back().attributes) {
      // One record can hold several pieces and is then read once per list entry. With entries for
      // record 40 at VCN 0 and VCN 100, each pass adds only the piece its entry names; without the
      // VCN test both passes would add both.
      if (is_named_data(a, name) && lowest_vcn_of(a) == entry.lowest_vcn) pieces.push_back({entry.lowest_vcn, &a});
    }
  }
}

// Gathers a named stream as gather_unnamed_data gathers the unnamed one: a
// gap between pieces is a missing stretch.
std::expected<fs_ntfs::DataStream, std::string> gather_named(const NtfsVolume& volume, const fs_ntfs::MftRecord& record,
                                                             std::uint64_t number, const std::string& name) {
  std::vector<fs_ntfs::MftRecord> others;
  std::vector<Piece> pieces;
  collect_pieces(volume, record, number, name, others, pieces);
  if (pieces.empty()) return std::unexpected(fmt::format(fmt::runtime(text::kNoStream), number, name));
  // The merge below relies on ascending order. Being stable, the sort leaves a base record's piece
  // ahead of an extension's with the same start.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const Piece& a, const Piece& b) { return a.lowest_vcn < b.lowest_vcn; });
  // NTFS keeps a stream's sizes in the piece that starts at VCN 0, so they are read from the first
  // piece after sorting.
  const fs_ntfs::NtfsAttribute& head = *pieces.front().attribute;
  fs_ntfs::DataStream stream;
  stream.present = true;
  stream.flags = head.flags;
  const auto* form = std::get_if<fs_ntfs::attribute_forms::NonResident>(&head.form);
  // A resident stream lies whole inside the record, so there are no runs to merge and its size is
  // the length of the value.
  if (form == nullptr) {
    stream.resident = true;
    if (const auto* value = std::get_if<fs_ntfs::attribute_values::Resident>(&head.value)) {
      stream.resident_bytes = value->bytes;
      stream.data_size = value->bytes.size();
    }
    return stream;
  }
  stream.data_size = form->data_size;
  stream.compression_unit = form->compression_unit;
  // The first VCN not yet covered. Pieces at VCN 0 (10 clusters) and 16 (4 clusters) take it to
  // 10, then to 16 with a gap of 6 at VCN 10, then to 20.
  std::uint64_t next = 0;
  for (const Piece& piece : pieces) {
    const auto* runs = std::get_if<fs_ntfs::attribute_values::DataRuns>(&piece.attribute->value);
    if (runs == nullptr || piece.lowest_vcn < next) continue;  // overlapping a stretch already placed
    if (piece.lowest_vcn > next) {
      const std::uint64_t gap = piece.lowest_vcn - next;
      // The gap goes in as a run without a cluster, so the runs stay continuous, and also into
      // missing, since such a run alone does not say that data was lost.
      stream.runs.push_back({std::nullopt, next, gap});
      stream.missing.push_back({next, gap});
      next = piece.lowest_vcn;
    }
    for (const auto& run : runs->runs) {
      // A run's VCN counts from the start of its piece: run 2 of length 3 in a piece at 16 lands
      // at 18 and ends at 21. The numbers come from disk, so an overflow fails the whole stream
      // instead of wrapping.
      const auto vcn = core::checked_add(piece.lowest_vcn, run.vcn);
      if (!vcn) return std::unexpected(fs_ntfs::NtfsError{fs_ntfs::ntfs_errors::OffsetOverflow{}}.display());
      const auto end = core::checked_add(*vcn, run.length);
      if (!end) return std::unexpected(fs_ntfs::NtfsError{fs_ntfs::ntfs_errors::OffsetOverflow{}}.display());
      stream.runs.push_back({run.lcn, *vcn, run.length});
      next = *end;
    }
  }
  return stream;
}

// The stream an entry names: nothing for the unnamed one, else the name of
// the record's named stream that ends the entry's name after a ":" (the
// longest, should one name end another).
std::expected<std::optional<std::string>, std::string> stream_name_of(const vfs::VfsEntry& entry,
                                                                      const fs_ntfs::MftRecord& record) {
  if (entry.id < vfs::kNtfsStreamIdStep) return std::optional<std::string>{};
  std::optional<std::string> best;
  for (const auto& a : record.attributes) {
    if (a.attribute_type != fs_ntfs::AttributeType::Data || !a.name) continue;
    // The colon is part of the match, so a stream "x" is not taken for the end of "notes.txt:max".
    const std::string suffix = ":" + *a.name;
    if (entry.name.size() >= suffix.size() &&
        entry.name.compare(entry.name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        (!best || a.name->size() > best->size())) {
      best = *a.name;
    }
  }
  if (!best) {
    // The stream lives in an extension record only: its name is what follows the file's own name.
    const auto colon = entry.name.rfind(':');
    if (colon == std::string::npos) {
      return std::unexpected(fmt::format(fmt::runtime(text::kNoStream), record_of(entry.id), entry.name));
    }
    // Not checked here: if no piece bears this name, gather_named returns the error.
    best = entry.name.substr(colon + 1);
  }
  return best;
}

std::expected<LocatedFile, std::string> locate_ntfs_entry(const std::shared_ptr<const NtfsVolume>& volume,
                                                          const vfs::VfsEntry& entry) {
  const std::uint64_t number = record_of(entry.id);
  auto record = volume->layout.read_record(volume->source, number);
  if (!record) return std::unexpected(record.error().display());
  auto stream_name = stream_name_of(entry, *record);
  if (!stream_name) return std::unexpected(std::move(stream_name.error()));
  // The outer result says whether the name could be worked out, the inner optional whether there
  // is one; without one, the unnamed stream is gathered.
  std::expected<fs_ntfs::DataStream, std::string> stream = [&]() -> std::expected<fs_ntfs::DataStream, std::string> {
    if (*stream_name) return gather_named(*volume, *record, number, **stream_name);
    const auto lookup = [&](std::uint64_t n) { return volume->layout.read_record(volume->source, n); };
    auto unnamed = fs_ntfs::gather_unnamed_data(volume->source, volume->boot, volume->offset, *record, number, lookup);
    if (!unnamed) return std::unexpected(unnamed.error().display());
    return std::move(*unnamed);
  }();
  if (!stream) return std::unexpected(std::move(stream.error()));
  // Planning comes before the stream is moved into deliver, and gives the size and the missing
  // ranges before anything is written.
  auto plan = fs_ntfs::plan_stream(volume->source, volume->boot, volume->offset, *stream);
  if (!plan) return std::unexpected(plan.error().display());
  LocatedFile file;
  file.source_record = number;
  file.size = plan->size;
  // Owns the stream and the ranges and shares the volume, so it can run long after this function
  // has returned. The calls leave its captures intact.
  file.deliver = [volume, stream = std::move(*stream), missing = std::move(plan->missing)](
                     core::DataSink& sink) -> std::expected<std::vector<safe_writer::MissingRange>, std::string> {
    auto delivered = fs_ntfs::extract_stream_to(volume->source, volume->boot, volume->offset, stream, sink);
    if (!delivered) return std::unexpected(delivered.error().display());
    std::vector<safe_writer::MissingRange> ranges;
    ranges.reserve(missing.size());
    // The ranges were settled by the plan; they are handed back only once the extraction has
    // succeeded.
    for (const auto& range : missing) ranges.push_back({range.offset, range.length});
    return ranges;
  };
  return file;
}

}  // namespace

namespace {

Catalogue ntfs_catalogue(const core::BlockSource& source, std::uint64_t offset, const NtfsVolumeModel& kept) {
  // Boot sector and layout are copied, so these functions need the block source but not the scan
  // model.
  auto volume = std::make_shared<NtfsVolume>(NtfsVolume{source, kept.boot, offset, kept.layout});
  Catalogue catalogue;
  catalogue.locate = [volume](const vfs::VfsEntry& entry) { return locate_ntfs_entry(volume, entry); };
  catalogue.modified = [](const vfs::VfsTree& tree, const vfs::VfsEntry& entry) -> std::optional<timespec> {
    const vfs::VfsEntry* timed = &entry;
    // A named stream takes the time of the file it belongs to, found under the plain record
    // number; if the tree lacks that entry there is no time.
    if (entry.id >= vfs::kNtfsStreamIdStep) timed = tree.entry(record_of(entry.id));
    if (timed == nullptr || !timed->modified) return std::nullopt;
    return at_seconds(ntfs_time_to_unix(*timed->modified));
  };
  // The whole id is compared with the root's: 5 is not internal, 0 is, 16 is not, and a named
  // stream on record 5 is, because its id differs from 5.
  catalogue.internal = [](vfs::VfsNodeId id) { return id != kRootRecord && record_of(id) < kFirstUserRecord; };
  catalogue.volume_root = kRootRecord;
  return catalogue;
}

Catalogue exfat_catalogue(const core::BlockSource& source, std::uint64_t offset,
                          const std::shared_ptr<const ScanModel>& model, const ExfatVolumeModel& kept) {
  Catalogue catalogue;
  // The model outlives the catalogue's functions: they hold it.
  catalogue.locate = [&source, offset, model,
                      &kept](const vfs::VfsEntry& entry) -> std::expected<LocatedFile, std::string> {
    const ExfatPlace* place = kept.find(entry.id);
    // A directory has a place but no contents to deliver, so it is refused like an unknown id.
    if (place == nullptr || place->directory) {
      return std::unexpected(fmt::format(fmt::runtime(text::kNotInScan), entry.id));
    }
    return located_exfat_entry(source, kept.boot, offset, ExfatVolumeModel::entry_of(*place));
  };
  catalogue.modified = [](const vfs::VfsTree&, const vfs::VfsEntry& entry) -> std::optional<timespec> {
    if (!entry.modified) return std::nullopt;
    return at_seconds(exfat_time_to_unix(*entry.modified));
  };
  catalogue.internal = [](vfs::VfsNodeId) { return false; };
  return catalogue;
}

Catalogue carver_catalogue(const core::BlockSource& source, const std::shared_ptr<const ScanModel>& model,
                           const CarveModel& carve) {
  auto by_offset = std::make_shared<std::unordered_map<std::uint64_t, std::size_t>>();
  // Carved entries use the file's offset as their id. Should two files share an offset, emplace
  // keeps the first.
  for (std::size_t i = 0; i < carve.files.size(); ++i) by_offset->emplace(carve.files[i].offset, i);
  // Holding the model keeps the reference to its carve results valid in each function that copies
  // this lookup.
  const auto find = [model, &carve, by_offset](vfs::VfsNodeId id) -> const file_carver::CarvedFile* {
    const auto it = by_offset->find(id);
    return it == by_offset->end() ? nullptr : &carve.files[it->second];
  };
  Catalogue catalogue;
  catalogue.locate = [&source, find](const vfs::VfsEntry& entry) -> std::expected<LocatedFile, std::string> {
    const auto* file = find(entry.id);
    if (file == nullptr) return std::unexpected(fmt::format(fmt::runtime(text::kNotInScan), entry.id));
    return located_carved_file(source, *file);
  };
  catalogue.modified = [](const vfs::VfsTree&, const vfs::VfsEntry&) { return std::optional<timespec>{}; };
  catalogue.internal = [](vfs::VfsNodeId) { return false; };
  catalogue.carved_folder = [find](vfs::VfsNodeId id) {
    const auto* file = find(id);
    // An id that is not among the carved files falls back to "bin".
    return std::string(file != nullptr ? carved_extension(file->file_type) : "bin");
  };
  catalogue.unvalidated = [find](vfs::VfsNodeId id) {
    const auto* file = find(id);
    return file != nullptr && file->unvalidated;
  };
  return catalogue;
}

}  // namespace

std::expected<Catalogue, std::string> catalogue_of(const std::shared_ptr<const ScanModel>& model,
                                                   const core::BlockSource& source) {
  // Starts as an error, so a model that matches no branch below yields a failure and not a blank
  // catalogue.
  std::expected<Catalogue, std::string> catalogue = std::unexpected(std::string());
  if (const auto* ntfs = std::get_if<NtfsVolumeModel>(&model->volume)) {
    catalogue = ntfs_catalogue(source, model->offset, *ntfs);
  } else if (const auto* exfat = std::get_if<ExfatVolumeModel>(&model->volume)) {
    catalogue = exfat_catalogue(source, model->offset, model, *exfat);
  } else if (const auto* carve = std::get_if<CarveModel>(&model->volume)) {
    catalogue = carver_catalogue(source, model, *carve);
  } else if (const ModeRow* row = find_mode(model->mode)) {
    // A mode with no volume to export from answers with the refusal text of its row in the mode
    // table.
    return std::unexpected(std::string(row->refusal));
  }
  // The pointer aims at the tree but shares ownership of the whole model, so holding the tree
  // keeps the model alive, also for NTFS, whose functions do not hold it.
  if (catalogue) catalogue->tree = std::shared_ptr<const vfs::VfsTree>(model, model->tree.get());
  return catalogue;
}

}  // namespace data_recovery::app::bulk
