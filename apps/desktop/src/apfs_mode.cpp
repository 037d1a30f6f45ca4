// Mode "apfs" of the scan command: the container superblock is read and
// verified, every listed volume's B-tree is walked, and the container report
// and the listing are composed. Extraction in this mode is refused by the
// command itself before any source is opened.
#include <fmt/format.h>

#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/session.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/fs_apfs/scan.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"
#include "data_recovery/vfs/apfs_adapter.hpp"

namespace data_recovery::app {

namespace {

// The eight fields after the report's heading. The check-value field is
// fixed: a superblock that does not verify gives no report.
std::vector<ReportField> container_report(const fs_apfs::ApfsContainerSuperblock& sb, std::size_t entries_read) {
  const auto field = [](std::string_view key, const auto& value) {
    return ReportField{std::string(key), fmt::format("{}", value)};
  };
  return {field("block_size", sb.block_size),
          field("block_count", sb.block_count),
          ReportField{"checksum_status", "OK (Fletcher64 Match)"},
          field("spaceman_oid", sb.spaceman_oid),
          field("omap_oid", sb.omap_oid),
          field("reaper_oid", sb.reaper_oid),
          field("max_file_systems", sb.max_file_systems),
          field("entries_read", entries_read)};
}

// A volume superblock or B-tree node the scan could not read or verify, as a
// damaged place: where it lies, what it is, and the error without its place.
core::DamageEntry damage_entry(const fs_apfs::ApfsError& error, std::uint64_t offset) {
  fs_apfs::ApfsError bare = error;
  bare.place.reset();
  if (!error.place) return core::DamageEntry{offset, "container object", bare.display()};
  const auto& place = *error.place;
  std::string what = place.object == fs_apfs::ApfsObject::BtreeNode          ? "B-tree node"
                     : place.object == fs_apfs::ApfsObject::VolumeSuperblock ? "volume superblock"
                                                                             : "container superblock";
  if (place.block) what += fmt::format(" (block {})", *place.block);
  return core::DamageEntry{place.position, std::move(what), bare.display()};
}

}  // namespace

std::expected<ScanModel, std::string> model_apfs(const core::BlockSource& source, std::uint64_t offset) {
  const auto superblock = fs_apfs::read_container_superblock(source, offset);
  if (!superblock) return std::unexpected(superblock.error().display());
  std::vector<fs_apfs::ApfsError> failures;
  const std::vector<fs_apfs::ApfsEntry> entries = fs_apfs::scan_apfs_vfs(source, *superblock, offset, &failures);
  std::vector<core::DamageEntry> damage;
  damage.reserve(failures.size());
  for (const auto& failure : failures) damage.push_back(damage_entry(failure, offset));
  const std::uint64_t block = superblock->block_size;
  note_unreadable_places(damage, source, offset, block,
                         [&](std::uint64_t at) { return fmt::format("block {}", (at - offset) / block); });
  ScanModel model;
  model.mode = "apfs";
  model.offset = offset;
  model.heading = "APFS Container Superblock";
  model.fields = container_report(*superblock, entries.size());
  model.tree = std::make_shared<const vfs::VfsTree>(vfs::tree_from_apfs_entries(entries));
  model.damage = std::move(damage);
  return model;
}

std::expected<ScanResult, std::string> scan_apfs(const core::BlockSource& source, std::uint64_t offset) {
  auto model = model_apfs(source, offset);
  if (!model) return std::unexpected(std::move(model.error()));
  return scan_result_of(std::make_shared<const ScanModel>(std::move(*model)), false);
}

}  // namespace data_recovery::app
