/*
 * Reads the same records twice from a volume image, once plain and once with a progress callback,
 * and checks that the callback changes neither the records nor the error. The pairs of done and
 * total are kept in order and then judged by whether the read succeeded or failed.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/testing/matchers.hpp"

namespace {

using data_recovery::testing::Succeeds;

using namespace data_recovery;

TEST(MftProgress, FollowsTheRecordsAndChangesNothing) {
  auto source = core::FileBlockSource::open(DR_SOURCE_DIR "/fixtures/images/ntfs_volume_extract.bin");
  ASSERT_THAT(source, Succeeds());
  const auto boot = fs_ntfs::read_boot_sector(*source, 0);
  ASSERT_THAT(boot, Succeeds());
  const std::uint64_t record_size = *boot->file_record_size();

  for (const std::size_t count : {std::size_t{100}, std::size_t{1024}, std::size_t{2500}}) {
    SCOPED_TRACE(count);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    const auto plain = fs_ntfs::read_mft_records(*source, *boot, 0, count);
    const auto followed = fs_ntfs::read_mft_records(
        *source, *boot, 0, count, [&](std::uint64_t done, std::uint64_t total) { seen.emplace_back(done, total); });
    ASSERT_EQ(plain.has_value(), followed.has_value());
    if (plain) {
      EXPECT_EQ(*plain, *followed);
      ASSERT_FALSE(seen.empty());
      // Progress counts bytes, not records: reading 100 records must end with both values at 100 ×
      // record_size. The strict rise checked next also rules out reporting that final state twice.
      EXPECT_EQ(seen.back(), std::make_pair(count * record_size, count * record_size));
      for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].first, seen[i].first);
    } else {
      // A failing read reports the same error, and never claims to be complete.
      EXPECT_EQ(plain.error().display(), followed.error().display());
      for (const auto& [done, total] : seen) EXPECT_LT(done, total);
    }
  }
}

}  // namespace
