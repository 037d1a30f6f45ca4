#include "data_recovery/app/session.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/file_carver/formats.hpp"

namespace data_recovery::app {

namespace {

constexpr std::string_view kScanModeUnknown = "不支援的掃描模式：{}";
// The listing's state column of a carved file.
constexpr std::string_view kAllocatedState = "Allocated";
constexpr std::string_view kUnvalidatedState = "Unvalidated";

// The listing's mark of a carved file that lay partly on unreadable sectors:
// a column "missing=START-END,..." (file-relative, END exclusive).
std::string missing_column(const file_carver::CarvedFile& file) {
  if (!file.partial()) return {};
  std::string column = "\tmissing=";
  for (std::size_t i = 0; i < file.unreadable.size(); ++i) {
    if (i != 0) column += ',';
    fmt::format_to(std::back_inserter(column), "{}-{}", file.unreadable[i].begin, file.unreadable[i].end);
  }
  return column;
}

// The carver's first six formats, whose counters every summary lists.
constexpr std::size_t kOriginalFormats = 6;

ScanModel carve_model(std::vector<file_carver::CarvedFile> files, std::uint64_t total_bytes) {
  // The carved-type table is the carver's format table: one counter per row,
  // in its order.
  const auto formats = file_carver::carved_formats();
  const auto subtypes = file_carver::carved_subtypes();
  std::vector<std::int32_t> counters(formats.size(), 0);
  std::vector<std::int32_t> subtype_counters(subtypes.size(), 0);
  float confidence_sum = 0.0F;
  std::vector<vfs::VfsEntry> entries;
  entries.reserve(files.size());
  for (const auto& file : files) {
    for (std::size_t i = 0; i < formats.size(); ++i) {
      if (formats[i].name == file.file_type) ++counters[i];
    }
    for (std::size_t i = 0; i < subtypes.size(); ++i) {
      if (subtypes[i].name == file.file_type) ++subtype_counters[i];
    }
    confidence_sum += file.confidence;
    vfs::VfsEntry entry;
    entry.id = file.offset;
    entry.name = carved_file_name(file);
    entry.kind = vfs::VfsEntryKind::File;
    entry.size = file.size;
    entries.push_back(std::move(entry));
  }
  const float average = files.empty() ? 1.0F : confidence_sum / static_cast<float>(files.size());
  ScanModel model;
  model.mode = "carver";
  model.heading = "Carver Scan Complete";
  model.fields.push_back({"total_bytes_scanned", fmt::format("{}", total_bytes)});
  model.fields.push_back({"signatures_detected", fmt::format("{}", files.size())});
  // The six original counters are always there; a later format's line
  // follows them only when something of it was carved, so that the summary
  // of a source holding only the original formats keeps its ten lines.
  // Rows that carve one type (TIFF's two byte orders) share its name and
  // counter, which shows once.
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i >= kOriginalFormats && counters[i] == 0) continue;
    const auto earlier = formats.begin() + static_cast<std::ptrdiff_t>(i);
    if (std::find_if(formats.begin(), earlier, [&](const auto& f) { return f.name == formats[i].name; }) != earlier) {
      continue;
    }
    model.fields.push_back({std::string(formats[i].counter), fmt::format("{}", counters[i])});
  }
  // A subtype (a DOCX among ZIPs, a MOV among MP4s) is counted on its own line
  // after the rows', and only when something of it was carved; its parent's
  // counter counts the plain files.
  for (std::size_t i = 0; i < subtypes.size(); ++i) {
    if (subtype_counters[i] == 0) continue;
    model.fields.push_back({std::string(subtypes[i].counter), fmt::format("{}", subtype_counters[i])});
  }
  model.fields.push_back({"confidence_average", fmt::format("{:.2f}", average)});
  model.tree = std::make_shared<const vfs::VfsTree>(vfs::VfsTree::build(std::move(entries)));
  model.volume = CarveModel{std::move(files)};
  return model;
}

// ------------------------------------------------------------------ kept sessions

struct KeptKey {
  core::SourceIdentity id;
  std::string mode;
  std::uint64_t offset = 0;
  bool operator==(const KeptKey&) const = default;
};

// The carver reads the whole source whatever the offset: its model is kept
// and found under offset 0.
KeptKey key_of(const core::SourceIdentity& id, std::string_view mode, std::uint64_t offset) {
  return KeptKey{id, std::string(mode), mode == "carver" ? 0 : offset};
}

class KeptSessions {
 public:
  void keep(KeptKey key, std::shared_ptr<const ScanModel> model) {
    const std::uint64_t bytes = model->estimated_bytes();
    const std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const Kept& k) { return k.key == key; });
    kept_.push_back(Kept{std::move(key), std::move(model), bytes});
    // Oldest first, never the one just kept.
    std::uint64_t total = 0;
    for (const auto& k : kept_) total += k.bytes;
    while (kept_.size() > 1 && (kept_.size() > kMostKeptSessions || total > kKeptSessionBytes)) {
      total -= kept_.front().bytes;
      kept_.erase(kept_.begin());
    }
  }
  [[nodiscard]] std::shared_ptr<const ScanModel> find(const KeptKey& key) const {
    const std::lock_guard lock(mutex_);
    for (const Kept& k : kept_) {
      if (k.key == key) return k.model;
    }
    return nullptr;
  }
  [[nodiscard]] std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return kept_.size();
  }
  void clear() {
    std::vector<Kept> dropped;
    const std::lock_guard lock(mutex_);
    dropped.swap(kept_);
  }

 private:
  struct Kept {
    KeptKey key;
    std::shared_ptr<const ScanModel> model;
    std::uint64_t bytes = 0;
  };
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;
};

KeptSessions& kept_sessions() {
  static KeptSessions sessions;
  return sessions;
}

}  // namespace

const ExfatPlace* ExfatVolumeModel::find(std::uint64_t id) const {
  const auto it =
      std::lower_bound(places.begin(), places.end(), id, [](const ExfatPlace& p, std::uint64_t v) { return p.id < v; });
  return it != places.end() && it->id == id ? &*it : nullptr;
}

fs_exfat::ExFatEntry ExfatVolumeModel::entry_of(const ExfatPlace& place) {
  fs_exfat::ExFatEntry entry;
  entry.entry_offset = place.id;
  entry.first_cluster = place.first_cluster;
  entry.data_length = place.data_length;
  entry.no_fat_chain = place.no_fat_chain;
  entry.is_deleted = place.deleted;
  entry.is_directory = place.directory;
  return entry;
}

const file_carver::CarvedFile* CarveModel::find(std::uint64_t offset) const {
  const auto it =
      std::find_if(files.begin(), files.end(), [&](const file_carver::CarvedFile& f) { return f.offset == offset; });
  return it == files.end() ? nullptr : &*it;
}

std::string ScanModel::report_text() const {
  std::string text = heading;
  if (lines_end_with_line_feed) text += '\n';
  for (const auto& field : fields) {
    if (!lines_end_with_line_feed) text += '\n';
    text += field.key;
    text += ": ";
    text += field.value;
    if (lines_end_with_line_feed) text += '\n';
  }
  append_damage_lines(text, damage);
  if (!unreadable.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& range : unreadable) bytes += range.end - range.begin;
    append_report_lines(
        text, {fmt::format("unreadable_bytes: {}", bytes), fmt::format("unreadable_ranges: {}", unreadable.size())});
  }
  return text;
}

std::string ScanModel::listing_text() const {
  if (const auto* carve = std::get_if<CarveModel>(&volume)) {
    std::string listing;
    for (const auto& file : carve->files) {
      // A file whose format has no structure to check is only as sure as its footer.
      fmt::format_to(std::back_inserter(listing), "/{}\tFile\t{}\tsize={}\tid={}{}\n", carved_file_name(file),
                     file.unvalidated ? kUnvalidatedState : kAllocatedState, file.size, file.offset,
                     missing_column(file));
    }
    return listing;
  }
  return tree ? format_vfs_text(*tree) : std::string();
}

std::uint64_t ScanModel::estimated_bytes() const {
  // Each entry, its place in the children lists and the id index, and its name.
  constexpr std::uint64_t kPerEntry = sizeof(vfs::VfsEntry) + 4 * sizeof(vfs::VfsNodeId);
  std::uint64_t bytes = sizeof(ScanModel);
  if (tree) {
    bytes += tree->entries().size() * kPerEntry;
    for (const auto& [id, entry] : tree->entries()) bytes += entry.name.capacity();
  }
  bytes += damage.size() * sizeof(core::DamageEntry);
  for (const auto& place : damage) bytes += place.what.capacity() + place.error.capacity();
  if (const auto* exfat = std::get_if<ExfatVolumeModel>(&volume)) bytes += exfat->places.size() * sizeof(ExfatPlace);
  if (const auto* carve = std::get_if<CarveModel>(&volume)) {
    for (const auto& file : carve->files) {
      bytes += sizeof(file) + file.file_type.capacity() + file.sha256.capacity() +
               file.unreadable.size() * sizeof(core::ByteInterval);
    }
  }
  return bytes;
}

ScanResult scan_result_of(const std::shared_ptr<const ScanModel>& model, bool defer_listing) {
  ScanResult result;
  result.report = model->report_text();
  result.damage = model->damage;
  // Only NTFS listings run to millions of lines; the others stay text.
  if (defer_listing && model->mode == "ntfs" && model->tree) {
    result.listing = model->tree;
  } else {
    result.vfs = model->listing_text();
  }
  return result;
}

std::expected<ScanModel, std::string> scan_model(const core::BlockSource& source, const ScanArgs& args,
                                                 const ProgressFn& progress) {
  if (args.mode == "ntfs") return model_ntfs(source, args.offset, args.count, progress);
  if (args.mode == "exfat") return model_exfat(source, args.offset);
  if (args.mode == "apfs") return model_apfs(source, args.offset);
  if (args.mode == "carver") {
    auto carved = carve_whole_source(source, progress);
    if (!carved) return std::unexpected(std::move(carved.error()));
    // What was carved: the source's size, which for a block device comes from
    // the device (its metadata reports 0) and for a file is its length.
    return carve_model(std::move(*carved), source.size());
  }
  return std::unexpected(fmt::format(fmt::runtime(kScanModeUnknown), core::lossy_utf8(args.mode)));
}

void keep_session(const SourceStack& stack, std::shared_ptr<const ScanModel> model) {
  if (!model) return;
  const auto id = stack.identity();
  if (!id) return;
  if (id->block_device && model->mode != "carver") return;
  KeptKey key = key_of(*id, model->mode, model->offset);
  kept_sessions().keep(std::move(key), std::move(model));
}

std::shared_ptr<const ScanModel> kept_session(const SourceStack& stack, std::string_view mode, std::uint64_t offset) {
  const auto id = stack.identity();
  if (!id) return nullptr;
  return kept_sessions().find(key_of(*id, mode, offset));
}

std::size_t kept_session_count() { return kept_sessions().count(); }

void forget_kept_sessions() { kept_sessions().clear(); }

}  // namespace data_recovery::app
