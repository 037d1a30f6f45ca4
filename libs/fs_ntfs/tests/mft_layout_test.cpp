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
std::vector<std::uint8_t> two_piece_volume(bool damaged_record_zero = false) {
  std::vector<std::uint8_t> image(64 * kCluster, 0);
  place(image, 0, boot_sector());
  const std::vector<std::uint8_t> runs{0x11, 0x01, 0x04, 0x11, 0x02, 0x10, 0x00};
  place(image, kMftStart,
        record(RecordSpec{{resident(0x10, standard_information()), non_resident(0x80, runs, 12 * kRecord)}}));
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
  const auto r = layout.read_record(source, 5);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->record_number, 905u);
  // An error names the record and where it was looked for.
  const auto zero = layout.read_record(source, 0);
  ASSERT_FALSE(zero);
  ASSERT_TRUE(zero.error().place);
  EXPECT_EQ(zero.error().place->offset, kMftStart);
}

}  // namespace
