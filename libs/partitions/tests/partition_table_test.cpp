// The listing of real disks made by sfdisk and sgdisk, checked against what
// sleuthkit's mmls and sgdisk -p recorded beside each image, and of tables
// written byte by byte for the cases the tools do not make.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/crc32.hpp"
#include "data_recovery/partitions/gpt.hpp"
#include "data_recovery/partitions/partition_table.hpp"
#include "disk.hpp"

namespace data_recovery::partitions {
namespace {

using testing::put_entry;
using testing::put_u32;
using testing::read_image;

// Start and length are in sectors, as the tools print them. The description holds a type or a
// partition name, depending on the tool and the scheme.
struct PeerRow {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string description;
};

std::string read_text(const std::string& name) {
  std::ifstream in(testing::image_path(name));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The volume rows of an mmls listing: neither Meta, nor Unallocated, nor an extended link.
std::vector<PeerRow> mmls_volumes(const std::string& text) {
  std::vector<PeerRow> rows;
  // A row reads like 002:  000:000  0000002048  0000006143  0000004096  NTFS / exFAT (0x07). Group
  // 1 is the slot, 2 the start, 4 the length and 5 the description. Headings do not match and are
  // passed over.
  const std::regex line(R"(^\d{3}:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    // Unallocated rows carry dashes in the slot column. An extended link is known by its
    // description alone, so no fixture partition may have that word in its name.
    if (m[1] == "Meta" || m[1] == "-------" || m[5].str().find("Extended") != std::string::npos) continue;
    rows.push_back(PeerRow{std::stoull(m[2]), std::stoull(m[4]), m[5]});
  }
  return rows;
}

// The partition rows of sgdisk -p: number, start, end, size, code, name.
std::vector<PeerRow> sgdisk_volumes(const std::string& text) {
  std::vector<PeerRow> rows;
  const std::regex line(R"(^\s+\d+\s+(\d+)\s+(\d+)\s+\S+ \S+\s+[0-9A-F]{4}\s+(.*)$)");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, line)) continue;
    // sgdisk prints the last sector, not the length: 2048 to 6143 is 6143 - 2048 + 1 = 4096
    // sectors.
    rows.push_back(PeerRow{std::stoull(m[1]), std::stoull(m[2]) - std::stoull(m[1]) + 1, m[3]});
  }
  return rows;
}

struct FixtureCase {
  const char* image;
  Scheme scheme;
  std::uint32_t sector_size;
  std::vector<FileSystem> filesystems;  // per partition, in disk order
  bool mmls_agrees;                     // mmls read the same scheme (it takes a hybrid for DOS)
  bool gpt;                             // sgdisk -p output lies beside it
  std::size_t notes;
};

class FixtureTest : public ::testing::TestWithParam<FixtureCase> {};

// The tools are not run here: their recorded output is read from the text files beside the image,
// so an image that is made anew needs new text files too.
TEST_P(FixtureTest, ListsWhatThePeersSee) {
  const FixtureCase& c = GetParam();
  const std::string name = c.image;
  const core::MemoryBlockSource source(read_image(name + ".img"));
  // A missing file reads as an empty vector; this says so by name before the table reader
  // complains about the size.
  ASSERT_GT(source.size(), 0U) << "missing fixture " << name;
  const auto table = read_partition_table(source);
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(table->scheme, c.scheme);
  EXPECT_EQ(table->sector_size, c.sector_size);
  EXPECT_EQ(table->notes.size(), c.notes) << (table->notes.empty() ? "" : table->notes.front());

  std::vector<FileSystem> filesystems;
  for (const auto& p : table->partitions) filesystems.push_back(p.filesystem);
  EXPECT_EQ(filesystems, c.filesystems);

  // The ASSERT leaves just this lambda when the counts differ, so no row is indexed out of range
  // and the other tool is still compared. The names flag selects whether the description is held
  // against the partition's name or its type.
  const auto compare = [&](const std::vector<PeerRow>& peer, bool names, const char* which) {
    ASSERT_EQ(peer.size(), table->partitions.size()) << which;
    for (std::size_t i = 0; i < peer.size(); ++i) {
      EXPECT_EQ(table->partitions[i].first_sector, peer[i].start) << which << " row " << i;
      EXPECT_EQ(table->partitions[i].sector_count, peer[i].length) << which << " row " << i;
      if (names) {
        EXPECT_EQ(table->partitions[i].name, peer[i].description) << which << " row " << i;
      } else {
        EXPECT_EQ(table->partitions[i].type, peer[i].description) << which << " row " << i;
      }
    }
  };
  // mmls describes a GPT row by the partition's name and a DOS row by its type, hence the switch
  // on the scheme.
  if (c.mmls_agrees) compare(mmls_volumes(read_text(name + ".mmls.txt")), c.scheme == Scheme::Gpt, "mmls");
  if (c.gpt) compare(sgdisk_volumes(read_text(name + ".sgdisk.txt")), true, "sgdisk");
}

using enum FileSystem;
// A row with both flags false, such as part_wiped, is checked against its own constants alone.
// part_gpt_bad_primary expects the same four file systems as part_gpt_names plus one note, because
// the backup copy supplies them.
INSTANTIATE_TEST_SUITE_P(
    Images, FixtureTest,
    ::testing::Values(FixtureCase{"part_mbr_logical", Scheme::Mbr, 512, {Ntfs, ExFat, Fat12}, true, false, 0},
                      FixtureCase{"part_gpt_names", Scheme::Gpt, 512, {Ntfs, ExFat, Ext4, Apfs}, true, true, 0},
                      // mmls takes the hybrid for a DOS table; sgdisk reads its GPT.
                      FixtureCase{"part_gpt_hybrid", Scheme::Gpt, 512, {Ntfs, ExFat, Ext4, Apfs}, false, true, 1},
                      FixtureCase{"part_gpt_bad_primary", Scheme::Gpt, 512, {Ntfs, ExFat, Ext4, Apfs}, true, true, 1},
                      FixtureCase{"part_gpt_4kn", Scheme::Gpt, 4096, {ExFat, Fat12}, true, true, 0},
                      FixtureCase{"part_wiped", Scheme::None, 512, {}, false, false, 0}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(PartitionTable, SaysWhichGptCopyItUsed) {
  auto disk = read_image("part_gpt_bad_primary.img");
  // The source is a temporary that ends with this statement, so whatever is checked afterwards has
  // to live in the table itself.
  const auto table = read_partition_table(core::MemoryBlockSource(disk));
  ASSERT_TRUE(table);
  // The whole text is compared, numbers included. LBA 16383 is the last sector of a disk of 16384
  // sectors, where the backup header sits.
  EXPECT_EQ(table->notes.at(0),
            "The primary GPT is damaged (GPT header at LBA 1 fails its CRC32 check (stored 0xefbeadde, computed "
            "0x2792d1a3)); the backup GPT at LBA 16383 is used");
}

TEST(PartitionTable, HybridDisagreementIsANote) {
  auto disk = read_image("part_gpt_hybrid.img");
  // Move the hybrid's second DOS entry (the exFAT partition) one sector on.
  const std::size_t entry = 446 + 16 * 1;
  ASSERT_EQ(disk[entry + 4], 0x07);
  // Sector 6145 instead of 6144 with the length unchanged: 2048 sectors then end at 8192, and no
  // GPT partition has that range.
  put_u32(disk, entry + 8, 6145);
  const auto table = read_partition_table(core::MemoryBlockSource(disk));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->scheme, Scheme::Gpt);
  // The first note is the one that the untouched hybrid image gives already.
  ASSERT_EQ(table->notes.size(), 2U);
  EXPECT_EQ(table->notes[1],
            "The hybrid MBR entry 000:001 (NTFS / exFAT (0x07), sectors 6145..8192) matches no GPT partition; the "
            "GPT is used");
}

TEST(PartitionTable, BothGptCopiesDamagedFallsBackToTheDosEntries) {
  auto disk = read_image("part_gpt_hybrid.img");
  // Offset 16 in a GPT header is its own CRC32. The primary header is in sector 1 and the backup
  // in the last one; both have to be broken, since one good copy would be used instead.
  disk[512 + 16] ^= 0xFF;                // primary header CRC
  disk[disk.size() - 512 + 16] ^= 0xFF;  // backup header CRC
  const auto table = read_partition_table(core::MemoryBlockSource(disk));
  ASSERT_TRUE(table);
  EXPECT_EQ(table->scheme, Scheme::Mbr);
  ASSERT_EQ(table->partitions.size(), 2U);  // the hybrid's two entries, without the protective one
  EXPECT_EQ(table->partitions[0].filesystem, FileSystem::Ntfs);
  ASSERT_FALSE(table->notes.empty());
  EXPECT_TRUE(table->notes[0].starts_with("The GPT cannot be used: GPT header at LBA 1 fails its CRC32 check"));
}

// A 1 MiB disk of 512-byte sectors with a DOS table written entry by entry.
std::vector<std::uint8_t> blank_disk() { return std::vector<std::uint8_t>(1 << 20, 0); }

struct ChainCase {
  const char* name;
  void (*build)(std::vector<std::uint8_t>&);
  std::vector<std::uint64_t> starts;  // the volumes listed
  std::vector<std::string> notes;
};

class ChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(ChainTest, WalksTheLogicalChain) {
  auto disk = blank_disk();
  GetParam().build(disk);
  const auto table = read_partition_table(core::MemoryBlockSource(disk));
  ASSERT_TRUE(table) << table.error().display();
  std::vector<std::uint64_t> starts;
  for (const auto& p : table->partitions) starts.push_back(p.first_sector);
  EXPECT_EQ(starts, GetParam().starts);
  EXPECT_EQ(table->notes, GetParam().notes);
}

// Two bases are at work in these chains. A logical volume's start counts from the record that
// holds it, so 10 in the record at 200 gives 210; a link counts from the start of the extended
// partition, so 200 with the extended partition at 100 gives a record at 300.
INSTANTIATE_TEST_SUITE_P(
    Tables, ChainTest,
    ::testing::Values(ChainCase{"skips_empty_entries",
                                [](auto& d) {
                                  put_entry(d, 0, 0, 0x83, 0, 100);    // start 0
                                  put_entry(d, 0, 1, 0x83, 100, 0);    // length 0
                                  put_entry(d, 0, 2, 0x00, 200, 100);  // type 0
                                  put_entry(d, 0, 3, 0x83, 300, 100);
                                },
                                {300},
                                {}},
                      ChainCase{"link_back_to_itself",
                                [](auto& d) {
                                  // The walk goes 100, 300, 200 and then meets 300 again. The
                                  // starts are expected as 110, 210, 310, by position on the disk
                                  // rather than in chain order, and 310 is not listed twice.
                                  put_entry(d, 0, 0, 0x05, 100, 1000);
                                  put_entry(d, 100, 0, 0x83, 10, 50);
                                  put_entry(d, 100, 1, 0x05, 200, 100);  // next record at 300
                                  put_entry(d, 300, 0, 0x83, 10, 50);
                                  put_entry(d, 300, 1, 0x05, 100, 100);  // on to 200
                                  put_entry(d, 200, 0, 0x83, 10, 50);
                                  put_entry(d, 200, 1, 0x05, 200, 100);  // back to 300
                                },
                                {110, 210, 310},
                                {"The logical partition chain returns to sector 300; the loop is cut there"}},
                      ChainCase{
                          "link_outside_the_extended_partition",
                          [](auto& d) {
                            put_entry(d, 0, 0, 0x0F, 100, 200);
                            put_entry(d, 100, 0, 0x07, 10, 50);
                            // 100 + 500 = 600 is inside the 2048 sectors of the disk but past the
                            // extended partition, which ends at 300, so that limit is what stops
                            // the walk.
                            put_entry(d, 100, 1, 0x05, 500, 100);
                          },
                          {110},
                          {"An extended boot record link points to sector 600, outside the extended partition or the "
                           "source; the logical partition chain stops there"}},
                      ChainCase{"record_without_signature",
                                [](auto& d) {
                                  put_entry(d, 0, 0, 0x85, 100, 400);
                                  put_entry(d, 100, 0, 0x83, 10, 50);
                                  // put_entry also writes the 0xAA55 signature of the sector it
                                  // touches. Nothing is written to sector 200, so it has none.
                                  put_entry(d, 100, 1, 0x05, 100, 100);  // sector 200 stays blank
                                },
                                {110},
                                {"Sector 200 holds no extended boot record; the logical partition chain stops there"}},
                      ChainCase{"partition_past_the_end",
                                [](auto& d) { put_entry(d, 0, 0, 0x07, 2000, 100); },
                                {2000},
                                {"Partition 1 (000:000) passes the end of the source (2048 sectors)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PartitionTable, VolumeBootSectorIsNotATable) {
  // A bare NTFS volume: its boot sector ends in 0xAA55 but holds no table.
  const core::MemoryBlockSource source(read_image("ntfs_volume.img"));
  const auto table = read_partition_table(source);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->scheme, Scheme::None);
  // With no table the recognised volume is still listed, as one partition that starts at sector 0.
  ASSERT_EQ(table->partitions.size(), 1U);
  EXPECT_EQ(table->partitions[0].filesystem, FileSystem::Ntfs);
  EXPECT_EQ(table->partitions[0].first_sector, 0U);
  EXPECT_EQ(table->partitions[0].type, "whole source");
}

TEST(PartitionTable, GapsCoverWhatNoRowHolds) {
  const core::MemoryBlockSource source(read_image("part_mbr_logical.img"));
  const auto table = read_partition_table(source);
  ASSERT_TRUE(table);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
  for (const auto& r : table->layout) {
    if (r.kind == RowKind::Unallocated) gaps.emplace_back(r.first_sector, r.sector_count);
  }
  // Pairs of first sector and count. Sector 0 is left out because the table is there, so the first
  // gap covers sectors 1 to 2047. The last one has 14336 + 2048 = 16384 as its end.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
      {1, 2047}, {6145, 2047}, {10241, 2047}, {14336, 2048}};
  EXPECT_EQ(gaps, expected);
}

TEST(PartitionTable, NumbersPartitionsFromOne) {
  const auto table = read_partition_table(core::MemoryBlockSource(read_image("part_gpt_names.img")));
  ASSERT_TRUE(table);
  const auto second = partition_number(*table, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "Transfer");
  // The numbers just outside either end of 1 to 4; 0 must not be taken as an index.
  for (const std::uint64_t n : {0ULL, 5ULL}) {
    const auto missing = partition_number(*table, n);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              fmt::format("There is no partition {}: the source lists 4 (numbered from 1)", n));
  }
}

TEST(PartitionTable, RefusesWhatItCannotRead) {
  EXPECT_EQ(read_partition_table(core::MemoryBlockSource(std::vector<std::uint8_t>(100, 0))).error().display(),
            "The source holds 100 bytes, less than one 512-byte sector");
  // 4096 bytes would hold four sectors of 1024, so the sector size itself is what gets refused.
  EXPECT_EQ(read_partition_table(core::MemoryBlockSource(std::vector<std::uint8_t>(4096, 0)), 1024).error().display(),
            "Unsupported sector size 1024: 512 or 4096 expected");
}

// 0xCBF43926 is the published result of the common CRC-32 for these nine digits; a wrong
// polynomial, bit order or final inversion would change it.
TEST(Crc32, MatchesTheCheckValue) {
  const std::string text = "123456789";
  EXPECT_EQ(crc32(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())), 0xCBF43926U);
}

}  // namespace
}  // namespace data_recovery::partitions
