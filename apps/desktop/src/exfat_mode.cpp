// Mode "exfat" of the two commands: list an exFAT volume with its volume report,
// and recover one entry by its entry position.
#include <algorithm>

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_walk.hpp"
#include "data_recovery/fs_exfat/entry_data.hpp"
#include "data_recovery/vfs/exfat_adapter.hpp"

namespace data_recovery::app {

namespace {

// The eleven fields of the exFAT volume report, after its heading.
std::vector<ReportField> exfat_report(const fs_exfat::ExFatBootSector& boot, const fs_exfat::ExFatScan& scan) {
  const auto& entries = scan.entries;
  const auto files = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return !e.is_directory; });
  const auto deleted = std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_deleted; });
  // The sectors-per-cluster shift is at most 16 once parsed, so this fits.
  const std::int32_t sectors_per_cluster = std::int32_t{1} << boot.sectors_per_cluster_shift;
  const auto field = [](std::string_view key, const auto& value) {
    return ReportField{std::string(key), fmt::format("{}", value)};
  };
  return {field("bytes_per_sector", boot.bytes_per_sector()),
          field("sectors_per_cluster", sectors_per_cluster),
          field("cluster_size", boot.cluster_size()),
          field("fat_offset", boot.fat_offset),
          field("fat_length", boot.fat_length),
          field("cluster_heap_offset", boot.cluster_heap_offset),
          field("cluster_count", boot.cluster_count),
          field("records_scanned", entries.size()),
          field("files", files),
          field("deleted", deleted),
          field("extractable_files", entries.size())};
}

// The directories that could not be listed whole, as damaged places. Each lies
// at its first cluster; when that cluster is outside the heap, the place is
// what names it: the directory's entry, or the boot sector for the root.
std::vector<core::DamageEntry> exfat_damage(const fs_exfat::ExFatBootSector& boot, std::uint64_t offset,
                                            const fs_exfat::ExFatScan& scan, const vfs::VfsTree& tree) {
  std::vector<core::DamageEntry> damage;
  for (const auto& damaged : scan.damaged) {
    if (!damaged.entry_offset) {
      const std::uint32_t cluster = boot.root_directory_cluster;
      const auto at = boot.cluster_offset(offset, cluster);
      damage.push_back({at.value_or(offset), fmt::format("root directory (cluster {})", cluster), damaged.reason});
      continue;
    }
    const std::uint64_t id = *damaged.entry_offset;
    const auto entry =
        std::find_if(scan.entries.begin(), scan.entries.end(), [id](const auto& e) { return e.entry_offset == id; });
    const std::uint32_t cluster = entry == scan.entries.end() ? 0 : entry->first_cluster;
    const auto at = boot.cluster_offset(offset, cluster);
    damage.push_back({at.value_or(id),
                      fmt::format("directory {} (id {}, cluster {})", tree.path_for(id).value_or("?"), id, cluster),
                      damaged.reason});
  }
  return damage;
}

// A deleted entry's clusters are judged by the allocation bitmap.
fs_exfat::EntryState state_of(const fs_exfat::ExFatEntry& entry) {
  return entry.is_deleted ? fs_exfat::EntryState::Deleted : fs_exfat::EntryState::Live;
}

}  // namespace

std::expected<ScanModel, std::string> model_exfat(const core::BlockSource& source, std::uint64_t offset) {
  const auto boot = fs_exfat::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  const auto scan = fs_exfat::scan_exfat_vfs(source, *boot, offset);
  if (!scan) return std::unexpected(scan.error().display());
  auto tree = std::make_shared<const vfs::VfsTree>(vfs::tree_from_exfat_entries(scan->entries));
  auto damage = exfat_damage(*boot, offset, *scan, *tree);
  // What the scan read lies in the boot region, the FAT or the cluster heap.
  const std::uint64_t sector = boot->bytes_per_sector();
  const std::uint64_t heap = offset + std::uint64_t{boot->cluster_heap_offset} * sector;
  const std::uint64_t fat = offset + std::uint64_t{boot->fat_offset} * sector;
  note_unreadable_places(damage, source, offset, boot->cluster_size(), [&](std::uint64_t at) -> std::string {
    if (at >= heap) return fmt::format("cluster {}", (at - heap) / boot->cluster_size() + 2);
    if (at >= fat) return "FAT";
    return "boot region";
  });
  ScanModel model;
  model.mode = "exfat";
  model.offset = offset;
  model.heading = "exFAT Volume Report";
  model.fields = exfat_report(*boot, *scan);
  model.tree = std::move(tree);
  model.damage = std::move(damage);
  // Where each entry's data lies, by its id, for extraction without a walk.
  ExfatVolumeModel volume{*boot, {}};
  volume.places.reserve(scan->entries.size());
  for (const auto& e : scan->entries) {
    volume.places.push_back(
        ExfatPlace{e.entry_offset, e.data_length, e.first_cluster, e.no_fat_chain, e.is_deleted, e.is_directory});
  }
  // The first of equal ids is the one a walk finds first.
  std::stable_sort(volume.places.begin(), volume.places.end(),
                   [](const ExfatPlace& a, const ExfatPlace& b) { return a.id < b.id; });
  volume.places.erase(std::unique(volume.places.begin(), volume.places.end(),
                                  [](const ExfatPlace& a, const ExfatPlace& b) { return a.id == b.id; }),
                      volume.places.end());
  model.volume = std::move(volume);
  return model;
}

std::expected<ScanResult, std::string> scan_exfat(const core::BlockSource& source, std::uint64_t offset) {
  auto model = model_exfat(source, offset);
  if (!model) return std::unexpected(std::move(model.error()));
  return scan_result_of(std::make_shared<const ScanModel>(std::move(*model)), false);
}

std::expected<RecoveredData, std::string> extract_exfat(const core::BlockSource& source, std::uint64_t offset,
                                                        std::string_view selected_id) {
  const auto boot = fs_exfat::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  const auto id = parse_selected_id(selected_id);
  if (!id) return std::unexpected(fmt::format("無效的 Entry ID: {}", id.error()));
  const auto scan = fs_exfat::scan_exfat_vfs(source, *boot, offset);
  if (!scan) return std::unexpected(scan.error().display());
  const auto* entries = &scan->entries;
  const auto found =
      std::find_if(entries->begin(), entries->end(), [&](const auto& e) { return e.entry_offset == *id; });
  if (found == entries->end()) return std::unexpected(std::string("找不到該 Entry ID 的項目"));
  // A directory gives its raw entry slots.
  auto data = fs_exfat::read_entry_data(source, *boot, offset, found->first_cluster, found->data_length,
                                        found->no_fat_chain, state_of(*found));
  if (!data) return std::unexpected(data.error().display());
  // Bytes the allocation does not reach are zeros, and named as missing.
  std::vector<safe_writer::MissingRange> missing;
  for (const auto& range : data->missing) missing.push_back({range.offset, range.length});
  return RecoveredData{std::move(data->bytes), std::nullopt, std::move(missing), nullptr};
}

std::expected<LocatedFile, std::string> locate_exfat(const core::BlockSource& source, std::uint64_t offset,
                                                     std::string_view selected_id) {
  const auto boot = fs_exfat::read_boot_sector(source, offset);
  if (!boot) return std::unexpected(boot.error().display());
  const auto id = parse_selected_id(selected_id);
  if (!id) return std::unexpected(fmt::format("無效的 Entry ID: {}", id.error()));
  // The id is the position of the entry's set: it is read there. Only where
  // no whole set lies (a set split between two clusters of a fragmented
  // directory, or an id that names none) is the volume walked, to answer
  // what the walk finds.
  auto at = fs_exfat::read_entry_set_at(source, *boot, offset, *id);
  if (!at) return std::unexpected(at.error().display());
  fs_exfat::ExFatEntry entry;
  if (auto& direct = *at) {
    entry = std::move(*direct);
  } else {
    const auto scan = fs_exfat::scan_exfat_vfs(source, *boot, offset);
    if (!scan) return std::unexpected(scan.error().display());
    const auto found =
        std::find_if(scan->entries.begin(), scan->entries.end(), [&](const auto& e) { return e.entry_offset == *id; });
    if (found == scan->entries.end()) return std::unexpected(std::string("找不到該 Entry ID 的項目"));
    entry = *found;
  }
  return located_exfat_entry(source, *boot, offset, std::move(entry));
}

std::expected<LocatedFile, std::string> locate_exfat(const core::BlockSource& source, std::uint64_t offset,
                                                     std::string_view selected_id, const ExfatVolumeModel& kept) {
  const auto id = parse_selected_id(selected_id);
  if (!id) return std::unexpected(fmt::format("無效的 Entry ID: {}", id.error()));
  // An id the kept walk did not list (a set that lies outside every
  // directory) is looked for as without a kept walk.
  const ExfatPlace* place = kept.find(*id);
  if (place == nullptr) return locate_exfat(source, offset, selected_id);
  return located_exfat_entry(source, kept.boot, offset, ExfatVolumeModel::entry_of(*place));
}

LocatedFile located_exfat_entry(const core::BlockSource& source, const fs_exfat::ExFatBootSector& boot,
                                std::uint64_t offset, fs_exfat::ExFatEntry entry) {
  LocatedFile file;
  file.size = entry.data_length;
  file.deliver = [&source, boot, offset, entry = std::move(entry)](
                     core::DataSink& sink) -> std::expected<std::vector<safe_writer::MissingRange>, std::string> {
    // A directory gives its raw entry slots.
    auto gaps = fs_exfat::read_entry_data_to(source, boot, offset, entry.first_cluster, entry.data_length,
                                             entry.no_fat_chain, sink, state_of(entry));
    if (!gaps) return std::unexpected(gaps.error().display());
    std::vector<safe_writer::MissingRange> missing;
    for (const auto& range : gaps->missing) missing.push_back({range.offset, range.length});
    return missing;
  };
  return file;
}

}  // namespace data_recovery::app
