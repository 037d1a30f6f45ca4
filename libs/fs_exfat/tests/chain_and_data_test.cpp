#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "data_recovery/fs_exfat/entry_data.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"
#include "test_volume.hpp"

namespace fx = data_recovery::fs_exfat;
namespace core = data_recovery::core;
using exfat_test::TestVolume;

namespace {

// Delivers at most `limit` bytes per read and counts the reads.
class ShortReadSource final : public core::BlockSource {
 public:
  ShortReadSource(std::vector<std::uint8_t> bytes, std::size_t limit) : inner_(std::move(bytes)), limit_(limit) {}
  std::expected<core::ReadOutcome, core::ReadError> read_at(std::uint64_t offset,
                                                            std::span<std::uint8_t> buffer) const override {
    ++reads;
    if (auto range = core::check_read_range(offset, buffer.size(), size()); !range) {
      return std::unexpected(range.error());
    }
    const auto n = std::min(buffer.size(), limit_);
    auto result = inner_.read_at(offset, buffer.first(n));
    if (!result) return result;
    return core::ReadOutcome{offset, n};
  }
  std::uint64_t size() const override { return inner_.size(); }
  mutable int reads = 0;

 private:
  core::MemoryBlockSource inner_;
  std::size_t limit_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

std::vector<std::uint32_t> chain_of(const TestVolume& vol, std::uint32_t first) {
  const auto source = vol.source();
  auto chain = fx::read_fat_chain(source, vol.boot(), vol.prefix(), first);
  EXPECT_TRUE(chain) << chain.error().display();
  return chain.value_or(std::vector<std::uint32_t>{});
}

TEST(FatChain, FollowsUntilAnEndValue) {
  TestVolume vol(32);
  vol.chain({3, 7, 4});
  EXPECT_EQ(chain_of(vol, 3), (std::vector<std::uint32_t>{3, 7, 4}));
  vol.set_fat(10, 0xFFFFFFF7);  // bad-cluster mark ends the chain after 10
  EXPECT_EQ(chain_of(vol, 10), (std::vector<std::uint32_t>{10}));
  vol.set_fat(11, 0);  // a free entry ends it too (a deleted file's freed chain)
  EXPECT_EQ(chain_of(vol, 11), (std::vector<std::uint32_t>{11}));
  vol.set_fat(12, 40);  // past cluster_count + 1 but below 0xFFFFFFF0: still followed
  EXPECT_EQ(chain_of(vol, 12).size(), 2u);
  for (const std::uint32_t first : {0u, 1u, 0xFFFFFFF7u, 0xFFFFFFFFu}) EXPECT_TRUE(chain_of(vol, first).empty());
}

TEST(FatChain, LoopsEndAtTheLimit) {
  TestVolume small(32);
  small.set_fat(5, 5);
  EXPECT_EQ(chain_of(small, 5), std::vector<std::uint32_t>(32, 5));
  small.chain({6, 8});
  small.set_fat(8, 6);
  EXPECT_EQ(chain_of(small, 6).size(), 32u);

  TestVolume large(200'000);
  large.set_fat(2, 2);
  EXPECT_EQ(chain_of(large, 2), std::vector<std::uint32_t>(fx::kMaxChainClusters, 2));

  TestVolume empty(32);
  exfat_test::put_le(empty.bytes(), 92, 0, 4);  // cluster_count 0
  EXPECT_TRUE(chain_of(empty, 2).empty());
}

TEST(FatChain, EntryPastTheSourceIsAReadError) {
  TestVolume vol(32);
  vol.set_fat(3, 1'000'000);
  const auto source = vol.source();
  const auto chain = fx::read_fat_chain(source, vol.boot(), 0, 3);
  ASSERT_FALSE(chain);
  EXPECT_EQ(chain.error().display(), fmt::format("Read error: read range is outside source: offset={}, length=4, "
                                                 "size={}",
                                                 512 + 4'000'000, source.size()));
}

class EntryData : public testing::Test {
 protected:
  EntryData() : vol(16, 1) {  // 1 KiB clusters
    for (std::uint32_t c = 2; c < 18; ++c) {
      const auto p = pattern(1024, static_cast<std::uint8_t>(c));
      vol.put(vol.cluster_pos(c), p);
    }
  }
  std::expected<std::vector<std::uint8_t>, fx::ExFatError> read(std::uint32_t first, std::uint64_t length,
                                                                 bool contiguous) {
    const auto source = vol.source();
    return fx::read_entry_data(source, vol.boot(), 0, first, length, contiguous);
  }
  std::vector<std::uint8_t> clusters(std::initializer_list<std::uint32_t> cs, std::size_t length) {
    std::vector<std::uint8_t> out;
    for (auto c : cs) {
      const auto p = pattern(1024, static_cast<std::uint8_t>(c));
      out.insert(out.end(), p.begin(), p.end());
    }
    out.resize(length);
    return out;
  }
  TestVolume vol;
};

TEST_F(EntryData, ContiguousAndChained) {
  EXPECT_EQ(*read(4, 2500, true), clusters({4, 5, 6}, 2500));
  EXPECT_EQ(*read(17, 1024, true), clusters({17}, 1024));
  vol.chain({9, 3, 12});
  EXPECT_EQ(*read(9, 3000, false), clusters({9, 3, 12}, 3000));
  // A chain that ends early gives shorter data; a deleted file whose FAT
  // entries were freed comes back as its first cluster.
  EXPECT_EQ(*read(9, 8000, false), clusters({9, 3, 12}, 3072));
  EXPECT_EQ(*read(14, 5000, false), clusters({14}, 1024));
}

TEST_F(EntryData, EmptyWithoutReading) {
  ShortReadSource source(vol.bytes(), 4096);
  for (const auto& [first, length] : {std::pair<std::uint32_t, std::uint64_t>{4, 0}, {0, 100}, {1, 100}}) {
    for (const bool contiguous : {true, false}) {
      const auto data = fx::read_entry_data(source, vol.boot(), 0, first, length, contiguous);
      ASSERT_TRUE(data);
      EXPECT_TRUE(data->empty());
    }
  }
  EXPECT_EQ(source.reads, 0);
}

TEST_F(EntryData, InvalidClusters) {
  EXPECT_EQ(read(18, 10, true).error().display(), "Invalid cluster: 18");  // first past the heap
  EXPECT_EQ(read(500, 10, true).error().display(), "Invalid cluster: 500");
  EXPECT_EQ(read(16, 3000, true).error().display(), "Invalid cluster: 18");  // run passes the last cluster
  vol.chain({5, 6, 30});
  EXPECT_EQ(read(5, 3000, false).error().display(), "Invalid cluster: 30");
  EXPECT_EQ(*read(5, 2048, false), clusters({5, 6}, 2048));  // never reaches cluster 30

  // With a cluster count at the 32-bit limit the last cluster is still placed
  // in 64-bit arithmetic, not wrapped back into the volume.
  exfat_test::put_le(vol.bytes(), 92, 0xFFFFFFFF, 4);
  const auto source = vol.source();
  const auto data = fx::read_entry_data(source, vol.boot(), 0, 0xFFFFFFFF, 10, true);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(),
            fmt::format("Read error: read range is outside source: offset={}, length=10, size={}",
                        vol.cluster_pos(2) + (0xFFFFFFFFull - 2) * 1024, source.size()));
}

TEST_F(EntryData, LengthTheSourceCannotBackIsRefused) {
  const std::uint64_t heap_bytes = 16 * 1024;
  EXPECT_TRUE(read(2, heap_bytes, true));
  for (const std::uint64_t length : {heap_bytes + 1, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    for (const bool contiguous : {true, false}) {
      const auto data = read(2, length, contiguous);
      ASSERT_FALSE(data);
      EXPECT_EQ(data.error().display(),
                fmt::format("Data length {} exceeds the 16384 bytes the source holds from the cluster heap on", length));
    }
  }
  // A chain looping on itself stops at the data length, within the source.
  vol.set_fat(7, 7);
  EXPECT_EQ(read(7, heap_bytes, false)->size(), heap_bytes);
}

TEST_F(EntryData, ShortReadsLeaveZeros) {
  ShortReadSource source(vol.bytes(), 100);
  const auto data = fx::read_entry_data(source, vol.boot(), 0, 4, 1500, true);
  ASSERT_TRUE(data);
  auto expected = clusters({4, 5}, 1500);
  std::fill(expected.begin() + 100, expected.begin() + 1024, 0);
  std::fill(expected.begin() + 1124, expected.end(), 0);
  EXPECT_EQ(*data, expected);
}

TEST_F(EntryData, ClusterPastTheSourceIsAReadError) {
  vol.bytes().resize(vol.bytes().size() - 512);  // the last cluster loses its second half
  const auto data = read(17, 1024, true);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().display(),
            fmt::format("Read error: read range is outside source: offset={}, length=1024, size={}",
                        vol.cluster_pos(17), vol.bytes().size()));
}

}  // namespace
