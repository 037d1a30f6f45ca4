/*
 * Builds one partition table from a source, whichever scheme it uses, along with a layout that
 * also shows the tables' own sectors and the unallocated space. A usable GPT wins, then an MBR
 * with entries in use, and last a single volume filling the whole source. The chosen branch fills
 * partitions, metadata rows and notes; file systems are then probed, and a final step sorts the
 * partitions, adds a row for each and fills the gaps. Partition numbers are positions in that
 * sorted list, so they mean nothing before the final step has run.
 */
#include "data_recovery/partitions/partition_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "data_recovery/core/checked.hpp"
#include "data_recovery/partitions/filesystem_probe.hpp"
#include "data_recovery/partitions/gpt.hpp"
#include "data_recovery/partitions/mbr.hpp"

namespace data_recovery::partitions {

namespace pe = partition_errors;

std::string_view scheme_name(Scheme scheme) {
  switch (scheme) {
    case Scheme::Mbr:
      return "mbr";
    case Scheme::Gpt:
      return "gpt";
    case Scheme::None:
      break;
  }
  return "none";
}

namespace {

std::expected<bool, PartitionsError> has_gpt_signature(const core::BlockSource& source, std::uint64_t at) {
  std::array<std::uint8_t, 8> sig{};
  // The first test keeps the subtraction from wrapping when the position lies past the end.
  if (at > source.size() || source.size() - at < sig.size()) return false;
  if (auto r = source.read_at(at, sig); !r) return std::unexpected(PartitionsError{pe::Read{r.error()}});
  return core::ByteView(sig).starts_with_at(0, "EFI PART");
}

// 4096 when a GPT header (primary, or backup in the last sector) appears only
// at 4096-byte sector positions; 512 otherwise.
std::expected<std::uint32_t, PartitionsError> detect_sector_size(const core::BlockSource& source) {
  // Both sizes are tried for a primary header before any backup is looked at, and 512 goes first,
  // so it wins if signatures stand at both positions.
  for (const std::uint32_t ss : {512U, 4096U}) {
    auto primary = has_gpt_signature(source, ss);
    if (!primary) return std::unexpected(primary.error());
    if (*primary) return ss;
  }
  for (const std::uint32_t ss : {512U, 4096U}) {
    // With a single sector the last one would be sector 0, which is no place for a backup header.
    if (source.size() / ss < 2) continue;
    auto backup = has_gpt_signature(source, (source.size() / ss - 1) * ss);
    if (!backup) return std::unexpected(backup.error());
    if (*backup) return ss;
  }
  return 512U;
}

// Sweeps the covered ranges in start order, with cursor at the first sector not yet accounted for.
// On a disk of 10000 sectors with 0..0 and 2048..4095 covered, the gaps are 2047 sectors from 1
// and 5904 sectors from 4096.
void add_gaps(PartitionTable& t) {
  // Space covered by a table's own sectors or by a volume; extended links
  // only hold other rows and do not count.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> covered;
  for (const auto& r : t.layout) {
    // This matches the text that mbr_type_name gives extended types, such as "DOS Extended
    // (0x05)". Rows named "Extended Table (#1)" do not match and still count as covered. Rewording
    // either text changes which gaps are reported.
    if (r.kind == RowKind::Meta && r.description.find("Extended (") != std::string::npos) continue;
    if (r.sector_count == 0) continue;
    const std::uint64_t end = core::checked_add(r.first_sector, r.sector_count).value_or(UINT64_MAX);
    covered.emplace_back(r.first_sector, end);
  }
  std::sort(covered.begin(), covered.end());
  std::uint64_t cursor = 0;
  std::vector<LayoutRow> gaps;
  for (const auto& [start, end] : covered) {
    // A range may start beyond the end of the disk, so the gap before it is cut at disk_sectors.
    if (start > cursor && cursor < t.disk_sectors) {
      gaps.push_back(
          LayoutRow{RowKind::Unallocated, cursor, std::min(start, t.disk_sectors) - cursor, "Unallocated", {}});
    }
    // The maximum matters for nested or overlapping ranges: a short one inside a longer one must
    // not pull the cursor back and report used space as free.
    cursor = std::max(cursor, end);
  }
  if (cursor < t.disk_sectors) {
    gaps.push_back(LayoutRow{RowKind::Unallocated, cursor, t.disk_sectors - cursor, "Unallocated", {}});
  }
  t.layout.insert(t.layout.end(), gaps.begin(), gaps.end());
}

// Must run last. The partition rows store indexes into t.partitions, so reordering or removing
// partitions afterwards would make them point at the wrong ones.
void finish_layout(PartitionTable& t) {
  std::stable_sort(t.partitions.begin(), t.partitions.end(), [](const Partition& a, const Partition& b) {
    return std::tie(a.first_sector, a.sector_count) < std::tie(b.first_sector, b.sector_count);
  });
  for (std::size_t i = 0; i < t.partitions.size(); ++i) {
    const auto& p = t.partitions[i];
    const std::string description = p.name.empty() ? p.type : fmt::format("{} ({})", p.name, p.type);
    t.layout.push_back(LayoutRow{RowKind::Partition, p.first_sector, p.sector_count, description, i});
    const auto end = core::checked_add(p.first_sector, p.sector_count);
    if (!end || *end > t.disk_sectors) {
      t.notes.push_back(
          fmt::format("Partition {} ({}) passes the end of the source ({} sectors)", i + 1, p.slot, t.disk_sectors));
    }
  }
  add_gaps(t);
  // Stable, so rows that start at the same sector keep the order they were added in: metadata
  // first, then partitions.
  std::stable_sort(t.layout.begin(), t.layout.end(),
                   [](const LayoutRow& a, const LayoutRow& b) { return a.first_sector < b.first_sector; });
}

std::expected<void, PartitionsError> detect_filesystems(const core::BlockSource& source, PartitionTable& t) {
  for (auto& p : t.partitions) {
    auto probe = probe_filesystem(source, t.byte_offset(p), t.byte_length(p));
    if (!probe) return std::unexpected(probe.error());
    p.filesystem = probe->filesystem;
  }
  return {};
}

void add_gpt(PartitionTable& t, const Gpt& gpt) {
  t.scheme = Scheme::Gpt;
  // Rounds up to whole sectors: 16384 bytes of entries take 32 sectors of 512 bytes or 4 of 4096.
  const std::uint64_t array_sectors = (gpt.header.entry_array_bytes() + t.sector_size - 1) / t.sector_size;
  t.layout.push_back(LayoutRow{RowKind::Meta, 0, 1, "Safety Table", {}});
  const bool backup = gpt.from_backup;
  t.layout.push_back(LayoutRow{RowKind::Meta, gpt.header.my_lba, 1, backup ? "Backup GPT Header" : "GPT Header", {}});
  t.layout.push_back(LayoutRow{
      RowKind::Meta, gpt.header.entries_lba, array_sectors, backup ? "Backup Partition Table" : "Partition Table", {}});
  for (const auto& e : gpt.entries) {
    // first <= last (parse_gpt_entries); the count saturates for the one span that does not fit.
    const std::uint64_t count = core::checked_add<std::uint64_t>(e.last_lba - e.first_lba, 1).value_or(UINT64_MAX);
    t.partitions.push_back(Partition{fmt::format("{:03}", e.index), e.first_lba, count, gpt_type_name(e.type), e.name,
                                     FileSystem::Unknown});
  }
  t.notes.insert(t.notes.end(), gpt.notes.begin(), gpt.notes.end());
}

// A hybrid MBR repeats some GPT partitions; any entry that matches none is named.
void compare_hybrid(PartitionTable& t, const MbrSector& mbr, const Gpt& gpt) {
  std::vector<std::string> others;
  for (std::size_t i = 0; i < 4; ++i) {
    const MbrEntry& e = mbr.entries[i];
    if (!e.used() || e.type == 0xEE) continue;
    others.push_back(fmt::format("000:{:03}", i));
    const bool matches = std::any_of(gpt.entries.begin(), gpt.entries.end(), [&](const GptEntry& g) {
      // Both start and length must agree; an entry that only begins where a GPT partition begins
      // is reported as a mismatch.
      return g.first_lba == e.first_lba && g.last_lba - g.first_lba + 1 == e.sector_count;
    });
    if (!matches) {
      t.notes.push_back(
          fmt::format("The hybrid MBR entry 000:{:03} ({}, sectors {}..{}) matches no GPT partition; the GPT is used",
                      i, mbr_type_name(e.type), e.first_lba, std::uint64_t{e.first_lba} + e.sector_count - 1));
    }
  }
  if (!others.empty()) {
    // Put at the front so that the summary comes before the notes on single entries added above
    // and those from the GPT itself.
    t.notes.insert(t.notes.begin(), fmt::format("Hybrid MBR: {} entr{} beside the protective one; the GPT is used",
                                                others.size(), others.size() == 1 ? "y" : "ies"));
  }
}

void add_mbr(PartitionTable& t, const MbrLayout& layout, bool skip_protective) {
  t.scheme = Scheme::Mbr;
  for (std::size_t k = 0; k < layout.table_lbas.size(); ++k) {
    t.layout.push_back(LayoutRow{RowKind::Meta,
                                 layout.table_lbas[k],
                                 1,
                                 k == 0 ? std::string("Primary Table (#0)") : fmt::format("Extended Table (#{})", k),
                                 {}});
  }
  for (const auto& p : layout.partitions) {
    // A protective entry stands for the GPT as a whole, so listing it would show a partition that
    // covers the real ones.
    if (skip_protective && p.type == 0xEE) continue;
    if (p.extended) {
      // Extended partitions become metadata rows only. They get no partition number and are not
      // probed for a file system.
      t.layout.push_back(LayoutRow{RowKind::Meta, p.first_lba, p.sector_count, mbr_type_name(p.type), {}});
      continue;
    }
    // The slot is table and entry, both from zero: "000:001" is the second entry of the main
    // table, "002:000" the first entry of the second extended record.
    t.partitions.push_back(Partition{fmt::format("{:03}:{:03}", p.table, p.entry), p.first_lba, p.sector_count,
                                     mbr_type_name(p.type), "", FileSystem::Unknown});
  }
  t.notes.insert(t.notes.end(), layout.notes.begin(), layout.notes.end());
}

}  // namespace

// A sector_size of 0 asks for detection; otherwise only 512 and 4096 are accepted. An unusable GPT
// or a broken logical chain ends up in the notes, while a failed read is returned as an error.
std::expected<PartitionTable, PartitionsError> read_partition_table(const core::BlockSource& source,
                                                                    std::uint32_t sector_size) {
  if (sector_size == 0) {
    auto detected = detect_sector_size(source);
    if (!detected) return std::unexpected(detected.error());
    sector_size = *detected;
  }
  if (sector_size != 512 && sector_size != 4096) {
    return std::unexpected(PartitionsError{pe::UnsupportedSectorSize{sector_size}});
  }
  if (source.size() < sector_size)
    return std::unexpected(PartitionsError{pe::SourceTooSmall{source.size(), sector_size}});

  PartitionTable t;
  t.sector_size = sector_size;
  t.disk_sectors = source.size() / sector_size;

  std::vector<std::uint8_t> sector0(sector_size, 0);
  if (auto r = source.read_at(0, sector0); !r) return std::unexpected(PartitionsError{pe::Read{r.error()}});
  const auto mbr = MbrSector::parse(core::ByteView(sector0));
  const bool protective =
      mbr && std::any_of(mbr->entries.begin(), mbr->entries.end(), [](const MbrEntry& e) { return e.type == 0xEE; });
  // A volume's own boot sector carries 0xAA55 too; its BPB is not a table.
  const auto volume_at_0 = probe_filesystem(source, 0, source.size());
  if (!volume_at_0) return std::unexpected(volume_at_0.error());
  // Ext and HFS+ keep their superblock 1024 bytes into the volume, so finding one does not rule
  // out a real MBR in sector 0. They are therefore left out of this test.
  const bool boot_sector_at_0 =
      volume_at_0->filesystem != FileSystem::Unknown && volume_at_0->filesystem != FileSystem::Ext2 &&
      volume_at_0->filesystem != FileSystem::Ext3 && volume_at_0->filesystem != FileSystem::Ext4 &&
      volume_at_0->filesystem != FileSystem::HfsPlus && volume_at_0->filesystem != FileSystem::Apfs;

  auto gpt = read_gpt(source, sector_size);
  // Only a read failure ends the call here. Other errors are held back, since a disk without a GPT
  // also lands here, and are reported below if something suggests that a GPT was meant to exist.
  if (!gpt && std::holds_alternative<pe::Read>(gpt.error().kind)) return std::unexpected(gpt.error());
  auto gpt_signature = has_gpt_signature(source, sector_size);
  if (!gpt_signature) return std::unexpected(gpt_signature.error());

  if (gpt) {
    add_gpt(t, *gpt);
    if (!mbr) {
      t.notes.emplace_back("Sector 0 holds no protective MBR; the GPT is used");
    } else if (!protective) {
      t.notes.emplace_back("The MBR has no protective entry (type 0xee); the GPT is used");
    } else {
      compare_hybrid(t, *mbr, *gpt);
    }
  } else if (mbr && !boot_sector_at_0 &&
             std::any_of(mbr->entries.begin(), mbr->entries.end(), [](const MbrEntry& e) { return e.used(); })) {
    if (protective || *gpt_signature) {
      t.notes.push_back(fmt::format("The GPT cannot be used: {}", gpt.error().display()));
    }
    auto layout = read_mbr_layout(source, sector_size, *mbr);
    if (!layout) return std::unexpected(layout.error());
    add_mbr(t, *layout, /*skip_protective=*/true);
    // Happens when the entries in use are all protective or extended without logical partitions.
    // The table rows added so far stay in the layout.
    if (t.partitions.empty()) t.scheme = Scheme::None;
  } else {
    if (*gpt_signature) t.notes.push_back(fmt::format("The GPT cannot be used: {}", gpt.error().display()));
    // The scheme remains None, so the file system found by the earlier probe is stored here
    // directly and the loop over partitions below is skipped.
    if (volume_at_0->filesystem != FileSystem::Unknown) {
      t.partitions.push_back(Partition{"-", 0, t.disk_sectors, "whole source", "", volume_at_0->filesystem});
    }
  }
  if (t.scheme != Scheme::None) {
    if (auto detected = detect_filesystems(source, t); !detected) return std::unexpected(detected.error());
  }
  finish_layout(t);
  return t;
}

// Numbers start at 1 and follow the sorted order, the same numbering the notes use for partitions
// that pass the end of the source. Zero is rejected first, so n - 1 cannot wrap.
std::expected<Partition, PartitionsError> partition_number(const PartitionTable& table, std::uint64_t n) {
  if (n == 0 || n > table.partitions.size()) {
    return std::unexpected(PartitionsError{pe::NoSuchPartition{n, table.partitions.size()}});
  }
  return table.partitions[n - 1];
}

}  // namespace data_recovery::partitions
