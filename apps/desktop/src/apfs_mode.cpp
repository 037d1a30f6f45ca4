// Mode "apfs" of the scan command: the container superblock is read and
// verified, every listed volume's B-tree is walked, and the container report
// and the listing are composed. Extraction in this mode is refused by the
// command itself before any source is opened.
#include <fmt/format.h>

#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/fs_apfs/scan.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"
#include "data_recovery/vfs/apfs_adapter.hpp"

namespace data_recovery::app {

namespace {

// The nine report lines, joined by line feeds with none after the last. The
// check-value line is fixed: a superblock that does not verify gives no report.
std::string container_report(const fs_apfs::ApfsContainerSuperblock& sb, std::size_t entries_read) {
  return fmt::format(
      "APFS Container Superblock\n"
      "block_size: {}\n"
      "block_count: {}\n"
      "checksum_status: OK (Fletcher64 Match)\n"
      "spaceman_oid: {}\n"
      "omap_oid: {}\n"
      "reaper_oid: {}\n"
      "max_file_systems: {}\n"
      "entries_read: {}",
      sb.block_size, sb.block_count, sb.spaceman_oid, sb.omap_oid, sb.reaper_oid, sb.max_file_systems, entries_read);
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

std::expected<ScanResult, std::string> scan_apfs(const core::BlockSource& source, std::uint64_t offset) {
  const auto superblock = fs_apfs::read_container_superblock(source, offset);
  if (!superblock) return std::unexpected(superblock.error().display());
  std::vector<fs_apfs::ApfsError> failures;
  const std::vector<fs_apfs::ApfsEntry> entries = fs_apfs::scan_apfs_vfs(source, *superblock, offset, &failures);
  const vfs::VfsTree tree = vfs::tree_from_apfs_entries(entries);
  std::vector<core::DamageEntry> damage;
  damage.reserve(failures.size());
  for (const auto& failure : failures) damage.push_back(damage_entry(failure, offset));
  const std::uint64_t block = superblock->block_size;
  note_unreadable_places(damage, source, offset, block,
                         [&](std::uint64_t at) { return fmt::format("block {}", (at - offset) / block); });
  std::string report = container_report(*superblock, entries.size());
  append_damage_lines(report, damage);
  return ScanResult{std::move(report), format_vfs_text(tree), std::move(damage)};
}

}  // namespace data_recovery::app
