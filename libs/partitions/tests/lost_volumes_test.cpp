// The lost-volume search on the disk whose table was wiped (made by sfdisk,
// mkntfs, mkfs.exfat and mkfs.fat), with boot sectors taken away to show where
// the backups come in; and the signature checks on sectors the fixtures lack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/boot_sectors.hpp"
#include "data_recovery/partitions/filesystem_probe.hpp"
#include "data_recovery/partitions/lost_volumes.hpp"
#include "data_recovery/partitions/partition_table.hpp"
#include "data_recovery/partitions/superblocks.hpp"
#include "data_recovery/testing/sources.hpp"
#include "disk.hpp"

namespace data_recovery::partitions {
namespace {

using testing::put_u16;
using testing::put_u32;
using testing::read_image;

// Byte offsets at which the volumes begin in part_wiped.img: 1 MiB, 4 MiB and 6 MiB. The tests
// damage the image at these places, so they have to match the fixture.
constexpr std::uint64_t kNtfs = 2048 * 512;
constexpr std::uint64_t kExFat = 8192 * 512;
constexpr std::uint64_t kFat = 12288 * 512;

struct Expect {
  std::uint64_t start;
  FileSystem fs;
  std::uint64_t length;
  std::string evidence;
};

struct SearchCase {
  const char* name;
  void (*damage)(std::vector<std::uint8_t>&);
  std::vector<Expect> found;
};

void zero_sector(std::vector<std::uint8_t>& d, std::uint64_t at) { std::fill_n(d.begin() + at, 512, 0); }

class SearchTest : public ::testing::TestWithParam<std::tuple<SearchCase, bool>> {};

// Damages a fresh copy of the image, then compares the found volumes with the expected ones by
// position, so the search has to give them in ascending order of start.
TEST_P(SearchTest, FindsTheVolumesOfTheWipedDisk) {
  const auto& [c, every_sector] = GetParam();
  auto disk = read_image("part_wiped.img");
  // read_image gives an empty vector when the file is missing; stopping here keeps the damage
  // functions from writing outside the buffer.
  ASSERT_EQ(disk.size(), 8U << 20);
  c.damage(disk);
  const core::MemoryBlockSource source(disk);
  const auto table = read_partition_table(source);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->scheme, Scheme::None);
  const auto found = find_lost_volumes(source, *table, {every_sector, 512});
  ASSERT_TRUE(found) << found.error().display();
  // Has to be an ASSERT, because the loop indexes found->volumes by the expected count.
  ASSERT_EQ(found->volumes.size(), c.found.size());
  for (std::size_t i = 0; i < c.found.size(); ++i) {
    const auto& v = found->volumes[i];
    EXPECT_EQ(v.start, c.found[i].start) << i;
    EXPECT_EQ(v.filesystem, c.found[i].fs) << i;
    EXPECT_EQ(v.length, c.found[i].length) << i;
    EXPECT_EQ(v.evidence, c.found[i].evidence) << i;
    // The wiped disk lists no partition, so there is nothing for a volume to overlap.
    EXPECT_FALSE(v.overlaps) << i;
  }
}

// What the search finds on the undamaged image, reused row by row in the cases below. The FAT row
// rests on its primary boot sector alone, so zeroing that sector loses the volume, while NTFS and
// exFAT survive through their backups.
const std::vector<Expect> kAllThree{
    {kNtfs, FileSystem::Ntfs, 2U << 20, "primary and backup boot sectors"},
    {kExFat, FileSystem::ExFat, 1U << 20, "primary and backup boot regions"},
    {kFat, FileSystem::Fat12, 1U << 20, "primary boot sector"},
};

// Each damage runs with and without the every-sector search and expects the same volumes both
// times: the three starts lie on places that the boundary search visits too, so the coarse search
// loses nothing here.
INSTANTIATE_TEST_SUITE_P(
    Wiped, SearchTest,
    ::testing::Combine(
        ::testing::Values(
            SearchCase{"intact", [](auto&) {}, kAllThree},
            // Without its first sector the NTFS volume is found through the
            // copy in its last sector, at the same start.
            SearchCase{"ntfs_primary_gone",
                       [](auto& d) { zero_sector(d, kNtfs); },
                       {{kNtfs, FileSystem::Ntfs, 2U << 20, "backup boot sector"}, kAllThree[1], kAllThree[2]}},
            SearchCase{"exfat_main_region_gone",
                       [](auto& d) { zero_sector(d, kExFat); },
                       {kAllThree[0], {kExFat, FileSystem::ExFat, 1U << 20, "backup boot region"}, kAllThree[2]}},
            // A boot region whose checksum fails is not a volume; the backup region still is.
            SearchCase{"exfat_checksum_broken",
                       [](auto& d) { d[kExFat + 200] ^= 0x01; },
                       {kAllThree[0], {kExFat, FileSystem::ExFat, 1U << 20, "backup boot region"}, kAllThree[2]}},
            SearchCase{"fat_gone", [](auto& d) { zero_sector(d, kFat); }, {kAllThree[0], kAllThree[1]}}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_every_sector" : "_boundaries");
    });

TEST(LostVolumes, MarksTheTablePartitionTheyOverlap) {
  const core::MemoryBlockSource source(read_image("part_mbr_logical.img"));
  const auto table = read_partition_table(source);
  ASSERT_TRUE(table);
  const auto found = find_lost_volumes(source, *table, {false, 512});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->volumes.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    // Partitions are numbered from 1 while the index runs from 0, so the volume at index 0 must
    // point to partition 1.
    EXPECT_EQ(found->volumes[i].overlaps, i + 1);
    EXPECT_TRUE(found->volumes[i].same_start);
  }
}

// A search asked to stop once its reads have reached a place ends there and
// gives what it found before it: the NTFS volume at 1 MiB always, the exFAT
// volume at 4 MiB when the boundary search read its window before stopping,
// never the FAT volume at 6 MiB.
TEST(LostVolumes, AStoppedSearchGivesWhatItFoundBeforeTheStop) {
  struct Case {
    bool every_sector;
    std::uint64_t stop_after;  // the search stops once a read has ended there or past it
    std::vector<FileSystem> found;
  };
  // With stop_after 0 the very first question is answered yes, because furthest starts at 0, and
  // the search must end with no volume.
  const Case cases[] = {
      {true, 4U << 20, {FileSystem::Ntfs}},
      {false, 4U << 20, {FileSystem::Ntfs, FileSystem::ExFat}},
      {false, 0, {}},
  };
  for (const auto& c : cases) {
    const data_recovery::testing::ScriptedSource source(read_image("part_wiped.img"));
    const auto table = read_partition_table(source);
    ASSERT_TRUE(table);
    // Reading the table has already filled the log. Those calls are skipped below; otherwise a
    // table read far into the disk would count as search progress and stop the search too early.
    const std::size_t table_reads = source.log.calls.size();
    DeepSearchOptions options{c.every_sector, 512};
    std::uint64_t furthest = 0;
    // Works out progress from the logged reads each time it is asked. A read of 65536 bytes at
    // offset 4128768 ends at 4194304 and so meets the 4 MiB stop. It refers to locals of this loop
    // pass and must not be called after it.
    options.stop_requested = [&] {
      for (std::size_t i = table_reads; i < source.log.calls.size(); ++i) {
        furthest = std::max(furthest, source.log.calls[i].offset + source.log.calls[i].length);
      }
      return furthest >= c.stop_after;
    };
    const auto found = find_lost_volumes(source, *table, options);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_TRUE(found->stopped) << c.every_sector << " " << c.stop_after;
    // The search may have read somewhat past the stop, so its end is only bounded: at or after the
    // place asked for and before the end of the source.
    EXPECT_GE(found->searched, c.stop_after);
    EXPECT_LT(found->searched, source.size());
    std::vector<FileSystem> got;
    for (const auto& v : found->volumes) got.push_back(v.filesystem);
    EXPECT_EQ(got, c.found) << c.every_sector << " " << c.stop_after;
  }
  // Never asked to stop, it searches the whole source.
  const core::MemoryBlockSource whole(read_image("part_wiped.img"));
  const auto table = read_partition_table(whole);
  ASSERT_TRUE(table);
  const auto found = find_lost_volumes(whole, *table, {false, 512, [] { return false; }});
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->stopped);
  EXPECT_EQ(found->searched, whole.size());
  EXPECT_EQ(found->volumes.size(), 3U);
}

TEST(LostVolumes, AVolumeOffTheBoundariesNeedsEverySector) {
  // The exFAT volume's boot region moved 3 sectors on: the boundary search
  // misses it, the every-sector search does not.
  auto disk = read_image("part_wiped.img");
  // 24 sectors hold the main and the backup boot region, 12 sectors each. They are copied aside
  // first, because the old place is cleared and the new one, 3 sectors on, overlaps it.
  std::vector<std::uint8_t> region(disk.begin() + kExFat, disk.begin() + kExFat + 24 * 512);
  std::fill(disk.begin() + kExFat, disk.begin() + kExFat + 24 * 512, 0);
  std::copy(region.begin(), region.end(), disk.begin() + kExFat + 3 * 512);
  const core::MemoryBlockSource source(disk);
  const auto table = read_partition_table(source);
  ASSERT_TRUE(table);
  const auto coarse = find_lost_volumes(source, *table, {false, 512});
  const auto fine = find_lost_volumes(source, *table, {true, 512});
  ASSERT_TRUE(coarse && fine);
  EXPECT_EQ(coarse->volumes.size(), 2U);
  ASSERT_EQ(fine->volumes.size(), 3U);
  // Index 1 lies between the NTFS and the FAT volume. Both regions moved together, so the backup
  // is still 12 sectors behind the main one and the evidence names both.
  EXPECT_EQ(fine->volumes[1].start, kExFat + 3 * 512);
  EXPECT_EQ(fine->volumes[1].evidence, "primary and backup boot regions");
}

// A FAT boot sector with the given geometry (512-byte sectors).
std::vector<std::uint8_t> fat_sector(std::uint8_t spc, std::uint16_t root_entries, std::uint32_t total,
                                     std::uint32_t fat_size, bool fat32) {
  // The buffer stays at 4096 bytes however large the total is: the expected lengths come from the
  // fields, not from the size of the source.
  std::vector<std::uint8_t> s(4096, 0);
  s[0] = 0xEB;
  s[1] = 0x58;
  s[2] = 0x90;
  put_u16(s, 11, 512);
  s[13] = spc;
  put_u16(s, 14, fat32 ? 32 : 1);
  s[16] = 2;
  put_u16(s, 17, root_entries);
  // The 16-bit total at 19 is left 0 when the 32-bit one at 32 is used, which tells a reader to
  // look there. FAT32 uses the 32-bit field whatever the total.
  if (total < 65536 && !fat32) {
    put_u16(s, 19, static_cast<std::uint16_t>(total));
  } else {
    put_u32(s, 32, total);
  }
  s[21] = 0xF8;
  // FAT32 keeps the FAT size in 32 bits at 36 and leaves the 16-bit field at 22 zero. The word at
  // 50 is the sector of the backup boot sector.
  if (fat32) {
    put_u32(s, 36, fat_size);
    put_u16(s, 50, 6);
  } else {
    put_u16(s, 22, static_cast<std::uint16_t>(fat_size));
  }
  put_u16(s, 510, 0xAA55);
  return s;
}

// The ext superblock at 1024 with the given feature sets.
std::vector<std::uint8_t> ext_head(std::uint32_t compat, std::uint32_t incompat) {
  std::vector<std::uint8_t> s(4096, 0);
  put_u32(s, 1024 + 4, 8192);  // blocks
  put_u32(s, 1024 + 24, 0);    // 1 KiB blocks
  put_u16(s, 1024 + 56, 0xEF53);
  put_u32(s, 1024 + 92, compat);
  put_u32(s, 1024 + 96, incompat);
  return s;
}

// HFS+ fields are big-endian, so put_u16 cannot write them and the bytes go in one by one. Only
// the low byte of the version is stored. The size fields give 4096 * 2 = 8192 bytes.
std::vector<std::uint8_t> hfs_head(std::uint16_t sig, std::uint16_t version) {
  std::vector<std::uint8_t> s(4096, 0);
  s[1024] = static_cast<std::uint8_t>(sig >> 8);
  s[1025] = static_cast<std::uint8_t>(sig);
  s[1027] = static_cast<std::uint8_t>(version);
  s[1024 + 42] = 0x10;  // block size 4096, big-endian
  s[1024 + 47] = 0x02;  // 2 blocks
  return s;
}

struct ProbeCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  FileSystem fs;
  std::optional<std::uint64_t> length;
};

class ProbeTest : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, NamesTheFileSystem) {
  const core::MemoryBlockSource source(GetParam().bytes);
  const auto probe = probe_filesystem(source, 0, source.size());
  ASSERT_TRUE(probe);
  EXPECT_EQ(filesystem_name(probe->filesystem), filesystem_name(GetParam().fs));
  if (GetParam().fs != FileSystem::Unknown) {
    EXPECT_EQ(probe->length, GetParam().length);
  }
}

// Cuts the image down to its first block. Byte 100 is inside the range that the checksum covers,
// from 8 on, but outside the fields that parse_apfs_superblock reads, which end at 88, so flipping
// it leaves the checksum as the sole reason for a refusal.
std::vector<std::uint8_t> apfs_block(bool fix_checksum) {
  auto b = read_image("apfs_mkapfs.img");
  b.resize(4096);
  if (!fix_checksum) b[100] ^= 0x01;
  return b;
}

// The FAT totals add up reserved sectors, two FATs, the root directory and the clusters. 512 root
// entries of 32 bytes take 32 sectors, so 4141 sectors less 1 + 24 + 32 leave 4084 clusters, the
// last FAT12 count; one more makes it FAT16. FAT32 has no fixed root directory, so its sum lacks
// that term.
INSTANTIATE_TEST_SUITE_P(Signatures, ProbeTest,
                         ::testing::Values(
                             // 4000 clusters: FAT12; 4085: FAT16 (the boundary is the cluster count, not the size).
                             ProbeCase{"fat12_below_4085", fat_sector(1, 512, 1 + 2 * 12 + 32 + 4084, 12, false),
                                       FileSystem::Fat12, std::uint64_t{1 + 2 * 12 + 32 + 4084} * 512},
                             ProbeCase{"fat16_at_4085", fat_sector(1, 512, 1 + 2 * 16 + 32 + 4085, 16, false),
                                       FileSystem::Fat16, std::uint64_t{1 + 2 * 16 + 32 + 4085} * 512},
                             ProbeCase{"fat32_at_65525", fat_sector(1, 0, 32 + 2 * 512 + 65525, 512, true),
                                       FileSystem::Fat32, std::uint64_t{32 + 2 * 512 + 65525} * 512},
                             ProbeCase{"fat_bad_media",
                                       [] {
                                         auto s = fat_sector(1, 512, 5000, 16, false);
                                         s[21] = 0x12;
                                         return s;
                                       }(),
                                       FileSystem::Unknown, std::nullopt},
                             ProbeCase{"ext2", ext_head(0, 0), FileSystem::Ext2, 8192 * 1024},
                             ProbeCase{"ext3_journal", ext_head(0x4, 0x2), FileSystem::Ext3, 8192 * 1024},
                             ProbeCase{"ext4_extents", ext_head(0x4, 0x2 | 0x40), FileSystem::Ext4, 8192 * 1024},
                             ProbeCase{"hfs_plus", hfs_head(0x482B, 4), FileSystem::HfsPlus, 8192},
                             ProbeCase{"hfsx", hfs_head(0x4858, 5), FileSystem::HfsPlus, 8192},
                             ProbeCase{"hfs_wrong_version", hfs_head(0x482B, 5), FileSystem::Unknown, std::nullopt},
                             ProbeCase{"apfs_checksum_holds", apfs_block(true), FileSystem::Apfs,
                                       std::uint64_t{32768} * 4096},
                             ProbeCase{"apfs_checksum_fails", apfs_block(false), FileSystem::Unknown, std::nullopt},
                             ProbeCase{"zeros", std::vector<std::uint8_t>(4096, 0), FileSystem::Unknown, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace data_recovery::partitions
