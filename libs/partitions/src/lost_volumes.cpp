#include "data_recovery/partitions/lost_volumes.hpp"

#include <algorithm>
#include <map>

#include "data_recovery/core/checked.hpp"
#include "data_recovery/partitions/superblocks.hpp"

namespace data_recovery::partitions {

namespace {

namespace pe = partition_errors;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// Classic DOS geometry: partitions began on a cylinder of 255 × 63 sectors, or
// one track (63 sectors) after it.
constexpr std::uint64_t kCylinderSectors = std::uint64_t{255} * 63;
constexpr std::uint64_t kTrackSectors = 63;
// The every-sector scan reads this much at a time.
constexpr std::size_t kChunkBytes = 4 << 20;
constexpr std::size_t kPieceBytes = 256 << 10;  // a divisor of kChunkBytes
// exFAT boot regions are 12 sectors; its backup follows them.
constexpr std::uint64_t kExFatRegionSectors = 12;

enum class Role { Primary, Backup, Either };

struct Hit {
  std::uint64_t pos = 0;
  Role role = Role::Either;
  FileSystem fs = FileSystem::Unknown;
  std::uint64_t serial = 0;
  std::uint64_t span = 0;    // primary-to-backup distance in bytes, 0 when there is no backup
  std::uint64_t length = 0;  // the volume's bytes
  // Where the volume's first structure after the boot sector lies (NTFS $MFT,
  // exFAT and FAT the first FAT), from the volume start, and what it begins with.
  std::uint64_t marker_offset = 0;
  std::array<std::uint8_t, 4> marker{};
  std::array<std::uint8_t, 16> uuid{};  // APFS
};

PartitionsError read_failed(const core::ReadError& e) { return PartitionsError{pe::Read{e}}; }

class Searcher {
 public:
  Searcher(const core::BlockSource& source, std::uint32_t ss) : source_(source), ss_(ss) {}

  // Reads up to n bytes at `at` into a zero-filled buffer (short near the end).
  std::expected<std::vector<std::uint8_t>, PartitionsError> read(std::uint64_t at, std::uint64_t n) const {
    std::vector<std::uint8_t> buf;
    if (auto r = read_into(at, n, buf); !r) return std::unexpected(r.error());
    return buf;
  }

  // The same into `buf`, whose storage is kept from one read to the next.
  std::expected<void, PartitionsError> read_into(std::uint64_t at, std::uint64_t n,
                                                 std::vector<std::uint8_t>& buf) const {
    n = at >= source_.size() ? 0 : std::min(n, source_.size() - at);
    buf.resize(static_cast<std::size_t>(n));
    if (buf.empty()) return {};
    auto r = source_.read_at(at, buf);
    if (!r) return std::unexpected(read_failed(r.error()));
    // Only what a short read left untouched needs clearing.
    std::fill(buf.begin() + static_cast<std::ptrdiff_t>(std::min(r->bytes_read, buf.size())), buf.end(), 0);
    return {};
  }

  // Looks at the sector at `pos` (its bytes in `view`) for any volume start.
  std::expected<void, PartitionsError> examine(core::ByteView view, std::uint64_t pos, Role role) {
    if (const auto ntfs = parse_ntfs_boot(view)) {
      const auto mft = core::checked_mul<std::uint64_t>(ntfs->mft_cluster, ntfs->cluster_size);
      hits_.push_back(Hit{pos,
                          role,
                          FileSystem::Ntfs,
                          ntfs->serial,
                          ntfs->total_sectors * ntfs->bytes_per_sector,
                          (ntfs->total_sectors + 1) * ntfs->bytes_per_sector,
                          mft.value_or(UINT64_MAX),
                          {'F', 'I', 'L', 'E'},
                          {}});
      return {};
    }
    if (const auto exfat = parse_exfat_boot(view)) {
      auto region = read(pos, kExFatRegionSectors * exfat->bytes_per_sector);
      if (!region) return std::unexpected(region.error());
      if (exfat_boot_checksum_ok(core::ByteView(*region), exfat->bytes_per_sector)) {
        hits_.push_back(Hit{pos,
                            role,
                            FileSystem::ExFat,
                            exfat->serial,
                            kExFatRegionSectors * exfat->bytes_per_sector,
                            exfat->volume_sectors * exfat->bytes_per_sector,
                            std::uint64_t{exfat->fat_offset} * exfat->bytes_per_sector,
                            {0xF8, 0xFF, 0xFF, 0xFF},
                            {}});
      }
      return {};
    }
    if (const auto fat = parse_fat_boot(view)) {
      const std::uint64_t span =
          fat->type == FileSystem::Fat32 && fat->backup_boot_sector != 0 && fat->backup_boot_sector < fat->total_sectors
              ? std::uint64_t{fat->backup_boot_sector} * fat->bytes_per_sector
              : 0;
      hits_.push_back(Hit{pos,
                          role,
                          fat->type,
                          fat->serial,
                          span,
                          fat->total_sectors * fat->bytes_per_sector,
                          std::uint64_t{fat->reserved_sectors} * fat->bytes_per_sector,
                          {fat->media, 0xFF, 0xFF, 0x0F},
                          {}});
      return {};
    }
    if (const auto apfs = parse_apfs_superblock(view)) {
      auto block = read(pos, apfs->block_size);
      if (!block) return std::unexpected(block.error());
      if (block->size() == apfs->block_size && apfs_checksum_ok(core::ByteView(*block))) {
        hits_.push_back(
            Hit{pos, Role::Primary, FileSystem::Apfs, 0, 0, apfs->block_count * apfs->block_size, 0, {}, apfs->uuid});
      }
    }
    return {};
  }

  // True when the hit's marker (an MFT record, a FAT's first entry) lies
  // where a volume starting at `start` puts it.
  std::expected<bool, PartitionsError> marker_at(std::uint64_t start, const Hit& h) const {
    const auto at = core::checked_add(start, h.marker_offset);
    if (!at) return false;
    auto bytes = read(*at, h.marker.size());
    if (!bytes) return std::unexpected(bytes.error());
    // FAT12 keeps only 3 bytes of its first two entries; the fourth is data.
    const std::size_t n = h.fs == FileSystem::Fat12 ? 3 : h.marker.size();
    return core::ByteView(*bytes).starts_with_at(0, std::span(h.marker.data(), n));
  }

  std::expected<std::vector<LostVolume>, PartitionsError> resolve() {
    std::sort(hits_.begin(), hits_.end(), [](const Hit& a, const Hit& b) { return a.pos < b.pos; });
    // The same sector can be seen from two probes (a boundary and the sector
    // before the next); keep one per position, merging their roles.
    std::map<std::uint64_t, Hit> at;
    for (const auto& h : hits_) {
      auto [it, added] = at.emplace(h.pos, h);
      if (!added && it->second.role != h.role) it->second.role = Role::Either;
    }
    const auto twin = [&](std::uint64_t pos, const Hit& h) {
      const auto it = at.find(pos);
      return it != at.end() && it->second.fs == h.fs && it->second.serial == h.serial && it->second.length == h.length;
    };

    std::map<std::pair<std::uint64_t, FileSystem>, LostVolume> volumes;
    const auto add = [&](std::uint64_t start, const Hit& h, bool primary) {
      auto& v = volumes[{start, h.fs}];
      v.start = start;
      v.filesystem = h.fs;
      if (h.length != 0) v.length = h.length;
      const bool had_primary = v.evidence.find("primary") != std::string::npos;
      const bool had_backup = v.evidence.find("backup") != std::string::npos;
      const bool p = had_primary || primary;
      const bool b = had_backup || !primary;
      const bool region = h.fs == FileSystem::ExFat;
      v.evidence = p && b ? (region ? "primary and backup boot regions" : "primary and backup boot sectors")
                   : p    ? (region ? "primary boot region" : "primary boot sector")
                          : (region ? "backup boot region" : "backup boot sector");
    };

    std::vector<std::pair<std::uint64_t, std::uint64_t>> apfs_ranges;
    for (const auto& [pos, h] : at) {
      if (h.fs == FileSystem::Apfs) {
        const bool copy = std::any_of(apfs_ranges.begin(), apfs_ranges.end(),
                                      [&](const auto& r) { return pos > r.first && pos - r.first < r.second; });
        if (copy) continue;  // a checkpoint copy of a container already found
        apfs_ranges.emplace_back(pos, h.length);
        auto& v = volumes[{pos, h.fs}];
        v = LostVolume{pos, h.length, h.fs, "container superblock", std::nullopt, false};
        continue;
      }
      const bool can_be_backup = h.span != 0 && pos >= h.span;
      const std::uint64_t backup_start = can_be_backup ? pos - h.span : 0;
      if (can_be_backup && twin(backup_start, h)) {
        add(backup_start, h, /*primary=*/false);  // the backup of a primary already seen
        continue;
      }
      if (h.role == Role::Primary || h.span == 0) {
        add(pos, h, true);
        continue;
      }
      if (h.role == Role::Backup) {
        if (can_be_backup) add(backup_start, h, false);
        continue;
      }
      // Either: a copy whose twin is gone. Where the volume's next structure
      // ($MFT, the first FAT) lies tells a primary from a backup.
      bool as_backup = false;
      const auto twin_after = core::checked_add(pos, h.span);
      if (can_be_backup && !(twin_after && twin(*twin_after, h))) {
        auto as_primary = marker_at(pos, h);
        if (!as_primary) return std::unexpected(as_primary.error());
        if (!*as_primary) {
          auto as_copy = marker_at(backup_start, h);
          if (!as_copy) return std::unexpected(as_copy.error());
          as_backup = *as_copy;
        }
      }
      add(as_backup ? backup_start : pos, h, !as_backup);
    }
    std::vector<LostVolume> out;
    out.reserve(volumes.size());
    for (auto& [key, v] : volumes) out.push_back(std::move(v));
    return out;
  }

  const core::BlockSource& source_;
  std::uint32_t ss_;
  std::vector<Hit> hits_;
};

// The next default candidate position after `pos` (in bytes): the next 1 MiB,
// and for 512-byte sectors the next cylinder or cylinder-plus-a-track.
std::uint64_t next_boundary(std::uint64_t pos, std::uint32_t ss) {
  std::uint64_t next = (pos / kMiB + 1) * kMiB;
  if (ss == 512) {
    const std::uint64_t cyl = kCylinderSectors * 512;
    const std::uint64_t track = kTrackSectors * 512;
    const std::uint64_t c = (pos / cyl + 1) * cyl;
    next = std::min(next, c);
    const std::uint64_t t = pos < track ? track : ((pos - track) / cyl + 1) * cyl + track;
    next = std::min(next, t);
  }
  return next;
}

}  // namespace

std::expected<LostVolumeSearch, PartitionsError> find_lost_volumes(const core::BlockSource& source,
                                                                   const PartitionTable& table,
                                                                   const DeepSearchOptions& options,
                                                                   const SearchProgress& progress) {
  const std::uint32_t ss = options.sector_size;
  if (ss != 512 && ss != 4096) return std::unexpected(PartitionsError{pe::UnsupportedSectorSize{ss}});
  Searcher searcher(source, ss);
  const std::uint64_t size = source.size();
  const std::uint64_t last_sector = size >= ss ? (size / ss - 1) * ss : 0;
  const auto stop = [&] { return options.stop_requested && options.stop_requested(); };
  LostVolumeSearch search;
  search.searched = size;

  if (options.every_sector) {
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t base = 0; base + ss <= size; base += kChunkBytes) {
      if (stop()) {
        search = LostVolumeSearch{{}, base, true};
        break;
      }
      // Read in pieces that stay in the processor's cache: the copy out of
      // the page cache is most of this search's time.
      for (std::uint64_t piece = base; piece < base + kChunkBytes && piece + ss <= size; piece += kPieceBytes) {
        if (auto r = searcher.read_into(piece, kPieceBytes, chunk); !r) return std::unexpected(r.error());
        const core::ByteView view(chunk);
        for (std::size_t off = 0; off + ss <= chunk.size(); off += ss) {
          const auto sector = *view.sub(off, ss);  // inside the piece by the loop bound
          // Cheap filter first: every start this search knows ends in 0xAA55 or holds "NXSB" at 32.
          if (sector.u16(510) != 0xAA55 && !sector.starts_with_at(32, "NXSB")) continue;
          if (auto r = searcher.examine(sector, piece + off, Role::Either); !r) return std::unexpected(r.error());
        }
      }
      if (progress) progress(std::min(base + kChunkBytes, size), size);
    }
  } else {
    std::uint64_t reported = 0;
    for (std::uint64_t pos = 0; pos < size; pos = next_boundary(pos, ss)) {
      if (stop()) {
        search = LostVolumeSearch{{}, pos, true};
        break;
      }
      // One read covers the sector before the boundary (an NTFS backup), the
      // boundary (any start), 6 sectors on (a FAT32 backup) and 12 on (an
      // exFAT backup region).
      const std::uint64_t from = pos >= ss ? pos - ss : 0;
      auto window = searcher.read(from, (kExFatRegionSectors + 2) * ss);
      if (!window) return std::unexpected(window.error());
      const core::ByteView view(*window);
      const auto at = [&](std::uint64_t p) { return view.sub(static_cast<std::size_t>(p - from), ss); };
      if (pos >= ss) {
        if (const auto s = at(pos - ss); s && parse_ntfs_boot(*s)) {
          if (auto r = searcher.examine(*s, pos - ss, Role::Backup); !r) return std::unexpected(r.error());
        }
      }
      if (const auto s = at(pos)) {
        if (auto r = searcher.examine(*s, pos, Role::Primary); !r) return std::unexpected(r.error());
      }
      // Only a FAT32 copy that says it is the sector-6 backup counts there.
      if (const auto s = at(pos + std::uint64_t{6} * ss); s && [&] {
            const auto fat = parse_fat_boot(*s);
            return fat && fat->type == FileSystem::Fat32 && fat->backup_boot_sector == 6;
          }()) {
        if (auto r = searcher.examine(*s, pos + std::uint64_t{6} * ss, Role::Backup); !r)
          return std::unexpected(r.error());
      }
      if (const auto s = at(pos + kExFatRegionSectors * ss); s && parse_exfat_boot(*s)) {
        if (auto r = searcher.examine(*s, pos + kExFatRegionSectors * ss, Role::Backup); !r) {
          return std::unexpected(r.error());
        }
      }
      if (progress && pos - reported >= 64 * kMiB) {
        progress(pos, size);
        reported = pos;
      }
    }
    // A volume that ends with the disk keeps its NTFS backup in the last sector.
    auto last = searcher.read(search.stopped ? size : last_sector, ss);  // nothing read once stopped
    if (!last) return std::unexpected(last.error());
    if (last->size() == ss && parse_ntfs_boot(core::ByteView(*last))) {
      if (auto r = searcher.examine(core::ByteView(*last), last_sector, Role::Backup); !r) {
        return std::unexpected(r.error());
      }
    }
    if (progress && !search.stopped) progress(size, size);
  }

  auto volumes = searcher.resolve();
  if (!volumes) return std::unexpected(volumes.error());
  for (auto& v : *volumes) {
    const std::uint64_t end =
        core::checked_add(v.start, std::max<std::uint64_t>(v.length.value_or(1), 1)).value_or(UINT64_MAX);
    for (std::size_t i = 0; i < table.partitions.size(); ++i) {
      const auto& p = table.partitions[i];
      const std::uint64_t p_start = table.byte_offset(p);
      const std::uint64_t p_end = table.byte_end(p);
      if (v.start < p_end && p_start < end) {
        v.overlaps = i + 1;
        v.same_start = p_start == v.start;
        if (v.same_start) break;
      }
    }
  }
  search.volumes = std::move(*volumes);
  return search;
}

}  // namespace data_recovery::partitions
