// Records found by number through the MFT's own runs: an MFT in two pieces,
// with other records lying where a one-stretch MFT would continue.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "ntfs_test_bytes.hpp"

namespace {

using namespace data_recovery;
using namespace ntfs_test;

constexpr std::size_t kCluster = 4096;  // boot_sector(): 512-byte sectors, 8 per cluster
constexpr std::size_t kRecord = 1024;
constexpr std::size_t kMftStart = 4 * kCluster;
constexpr std::size_t kSecondPiece = 20 * kCluster;  // records 4..11

std::vector<std::uint8_t> numbered(std::uint32_t number) {
  return record(RecordSpec{{resident(0x10, standard_information())}, 0x0001, number});
}

void place(std::vector<std::uint8_t>& image, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

// Record 0's $DATA: one cluster at LCN 4 (records 0..3), two at LCN 20
// (records 4..11). Where the MFT would go on in one stretch, clusters 5 and 6
// hold records numbered 900 and up: what a one-stretch read would take.
// With `mirrored`, $MFTMirr (cluster 2, as the boot sector names it) holds
// copies of records 0 to 3.
constexpr std::size_t kMirror = 2 * kCluster;
std::vector<std::uint8_t> two_piece_volume(bool damaged_record_zero = false, bool mirrored = false) {
  std::vector<std::uint8_t> image(64 * kCluster, 0);
  place(image, 0, boot_sector());
  const std::vector<std::uint8_t> runs{0x11, 0x01, 0x04, 0x11, 0x02, 0x10, 0x00};
  const auto zero =
      record(RecordSpec{{resident(0x10, standard_information()), non_resident(0x80, runs, 12 * kRecord)}});
  place(image, kMftStart, zero);
  if (mirrored) {
    place(image, kMirror, zero);
    for (std::uint32_t i = 1; i < 4; ++i) place(image, kMirror + i * kRecord, numbered(i));
  }
  if (damaged_record_zero) image[kMftStart] = 'X';
  for (std::uint32_t i = 1; i < 4; ++i) place(image, kMftStart + i * kRecord, numbered(i));
  for (std::uint32_t i = 4; i < 12; ++i) place(image, kSecondPiece + (i - 4) * kRecord, numbered(i));
  for (std::uint32_t i = 4; i < 12; ++i) place(image, kMftStart + i * kRecord, numbered(900 + i));
  return image;
}

TEST(MftLayout, FindsRecordsThroughTheMftsRuns) {
  const core::MemoryBlockSource source(two_piece_volume());
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  ASSERT_TRUE(boot);
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
  EXPECT_TRUE(layout.follows_runs());
  EXPECT_EQ(layout.source(), fs_ntfs::MftLayoutSource::Runs);
  EXPECT_EQ(layout.record_count(), 12u);
  for (std::uint32_t i = 1; i < 12; ++i) {
    const auto r = layout.read_record(source, i);
    ASSERT_TRUE(r) << i << ": " << r.error().display();
    EXPECT_EQ(r->record_number, i);
  }
  // Past the runs the MFT is read as one stretch, as the scan reads it:
  // cluster 7 holds nothing.
  const auto past = layout.read_record(source, 12);
  ASSERT_FALSE(past);
  ASSERT_TRUE(past.error().place);
  EXPECT_EQ(past.error().place->offset, kMftStart + 12 * kRecord);
}

TEST(MftLayout, AnErrorNamesWhereTheRunsPlaceTheRecord) {
  auto image = two_piece_volume();
  image[kSecondPiece + 2 * kRecord] = 'X';  // record 6
  const core::MemoryBlockSource source(image);
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  ASSERT_TRUE(boot);
  const auto bad = fs_ntfs::MftLayout::read(source, *boot, 0).read_record(source, 6);
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().place);
  EXPECT_EQ(bad.error().place->record, 6u);
  EXPECT_EQ(bad.error().place->offset, kSecondPiece + 2 * kRecord);
}

TEST(MftLayout, ReadsOneStretchWhenRecordZeroIsDamaged) {
  const core::MemoryBlockSource source(two_piece_volume(true));
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  ASSERT_TRUE(boot);
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
  EXPECT_FALSE(layout.follows_runs());
  EXPECT_EQ(layout.source(), fs_ntfs::MftLayoutSource::Contiguous);
  EXPECT_EQ(layout.record_count(), std::nullopt);
  const auto r = layout.read_record(source, 5);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->record_number, 905u);
  // An error names the record and where it was looked for.
  const auto zero = layout.read_record(source, 0);
  ASSERT_FALSE(zero);
  ASSERT_TRUE(zero.error().place);
  EXPECT_EQ(zero.error().place->offset, kMftStart);
}

TEST(MftLayout, TakesRecordZerosRunsFromTheMirrorWhenTheMftsCopyIsDamaged) {
  const core::MemoryBlockSource source(two_piece_volume(true, true));
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  ASSERT_TRUE(boot);
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
  EXPECT_EQ(layout.source(), fs_ntfs::MftLayoutSource::MirrorRuns);
  EXPECT_EQ(layout.record_count(), 12u);
  const auto r = layout.read_record(source, 5);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->record_number, 5u);
}

// The walk visits every record of a fragmented MFT in order, each where the
// runs place it; a damaged record is handed over with its place and the walk
// goes on; the progress covers the records asked for.
TEST(MftLayout, WalksEveryPieceInOrder) {
  auto image = two_piece_volume();
  image[kSecondPiece + 2 * kRecord] = 'X';  // record 6
  const core::MemoryBlockSource source(image);
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  ASSERT_TRUE(boot);
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
  std::vector<std::size_t> visited;
  std::vector<fs_ntfs::MftPlace> damaged;
  std::uint64_t last_done = 0;
  std::uint64_t last_total = 0;
  const auto walked = layout.for_each_record(
      source, 12,
      [&](std::size_t index, fs_ntfs::MftRecord& r) {
        if (index != 0) {
          EXPECT_EQ(r.record_number, index);
        }
        visited.push_back(index);
      },
      [&](std::uint64_t done, std::uint64_t total) {
        last_done = done;
        last_total = total;
      },
      [&](const fs_ntfs::NtfsError& e) {
        damaged.push_back(e.place.value_or(fs_ntfs::MftPlace{}));
        return true;
      });
  ASSERT_TRUE(walked) << walked.error().display();
  EXPECT_EQ(visited, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));
  EXPECT_EQ(damaged, (std::vector<fs_ntfs::MftPlace>{{6, kSecondPiece + 2 * kRecord}}));
  EXPECT_EQ(last_done, 12 * kRecord);
  EXPECT_EQ(last_total, 12 * kRecord);
  // Without a damage sink the damaged record ends the walk with its error.
  const auto strict = layout.for_each_record(source, 12, [](std::size_t, fs_ntfs::MftRecord&) {});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().place, (fs_ntfs::MftPlace{6, kSecondPiece + 2 * kRecord}));
}

// A run that leaves the source makes the records past its end damage, each
// with its place; those the source holds are read.
TEST(MftLayout, RecordsPastTheSourceAreDamage) {
  auto image = two_piece_volume();
  image.resize(kSecondPiece + 5 * kRecord);  // records 4..8 of the second piece remain
  const core::MemoryBlockSource source(image);
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  ASSERT_TRUE(boot);
  const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
  std::size_t visited = 0;
  std::vector<std::uint64_t> damaged;
  const auto walked = layout.for_each_record(
      source, 12, [&](std::size_t, fs_ntfs::MftRecord&) { ++visited; }, {},
      [&](const fs_ntfs::NtfsError& e) {
        EXPECT_TRUE(e.place);
        damaged.push_back(e.place ? e.place->record : 0);
        return true;
      });
  ASSERT_TRUE(walked) << walked.error().display();
  EXPECT_EQ(visited, 9u);
  EXPECT_EQ(damaged, (std::vector<std::uint64_t>{9, 10, 11}));
}

}  // namespace
