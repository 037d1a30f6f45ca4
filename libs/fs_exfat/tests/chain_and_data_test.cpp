#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "data_recovery/fs_exfat/entry_data.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"
#include "test_volume.hpp"

namespace fx = data_recovery::fs_exfat;
namespace core = data_recovery::core;
using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;
using exfat_test::TestVolume;

namespace {

// A source over `bytes` that delivers at most `limit` bytes per read.
data_recovery::testing::ScriptedSource short_reads(std::vector<std::uint8_t> bytes, std::size_t limit) {
  data_recovery::testing::ScriptedSource source(std::move(bytes));
  source.cap = limit;
  return source;
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

fx::FatChain chain_of(const TestVolume& vol, std::uint32_t first, std::uint64_t max = 1'000'000) {
  const auto source = vol.source();
  auto chain = fx::read_fat_chain(source, vol.boot(), vol.prefix(), first, max);
  EXPECT_THAT(chain, Succeeds());
  return chain.value_or(fx::FatChain{});
}

TEST(FatChain, StopsAtTheEndAtTheHeapsEdgeAndAtTheFirstRepeat) {
  TestVolume vol(32);
  vol.chain({3, 7, 4});
  vol.set_fat(10, 0xFFFFFFF7);  // bad-cluster mark
  vol.set_fat(11, 0);           // free: a deleted file's freed chain
  vol.set_fat(12, 40);          // past cluster_count + 1
  vol.set_fat(5, 5);            // a cluster naming itself
  vol.chain({6, 8, 9});
  vol.set_fat(9, 8);  // back into the middle
  struct Case {
    std::uint32_t first;
    std::uint64_t max;
    std::vector<std::uint32_t> clusters;
    fx::ChainEnd end;
    std::uint32_t stop_value;
    std::string described;
  };
  const std::vector<Case> cases{
      {3,
       100,
       {3, 7, 4},
       fx::ChainEnd::EndOfChain,
       0xFFFFFFFF,
       "the FAT chain from cluster 3 ends after 3 clusters (FAT entry of cluster 4: 0xffffffff)"},
      {3, 2, {3, 7}, fx::ChainEnd::Limit, 0, "the FAT chain from cluster 3 was followed for 2 clusters"},
      {3, 0, {}, fx::ChainEnd::Limit, 0, "the FAT chain from cluster 3 was followed for 0 clusters"},
      {10,
       100,
       {10},
       fx::ChainEnd::EndOfChain,
       0xFFFFFFF7,
       "the FAT chain from cluster 10 ends after 1 cluster (FAT entry of cluster 10: 0xfffffff7)"},
      {11,
       100,
       {11},
       fx::ChainEnd::EndOfChain,
       0,
       "the FAT chain from cluster 11 ends after 1 cluster (FAT entry of cluster 11: 0x00000000)"},
      {12,
       100,
       {12},
       fx::ChainEnd::OutsideHeap,
       40,
       "the FAT chain from cluster 12 leaves the cluster heap after 1 cluster (next cluster 40)"},
      {5, 100, {5}, fx::ChainEnd::Loop, 5, "the FAT chain from cluster 5 loops back to cluster 5 after 1 cluster"},
      {6,
       100,
       {6, 8, 9},
       fx::ChainEnd::Loop,
       8,
       "the FAT chain from cluster 6 loops back to cluster 8 after 3 clusters"},
      {6, 3, {6, 8, 9}, fx::ChainEnd::Limit, 0, "the FAT chain from cluster 6 was followed for 3 clusters"},
      {0, 100, {}, fx::ChainEnd::OutsideHeap, 0, "cluster 0 lies outside the cluster heap"},
      {1, 100, {}, fx::ChainEnd::OutsideHeap, 1, "cluster 1 lies outside the cluster heap"},
      {34, 100, {}, fx::ChainEnd::OutsideHeap, 34, "cluster 34 lies outside the cluster heap"},
      {0xFFFFFFFF, 100, {}, fx::ChainEnd::OutsideHeap, 0xFFFFFFFF, "cluster 4294967295 lies outside the cluster heap"},
  };
  for (const auto& c : cases) {
    const auto chain = chain_of(vol, c.first, c.max);
    EXPECT_EQ(chain.clusters, c.clusters) << c.first << " max " << c.max;
    EXPECT_EQ(chain.end, c.end) << c.first << " max " << c.max;
    EXPECT_EQ(chain.stop_value, c.stop_value) << c.first << " max " << c.max;
    EXPECT_EQ(chain.describe(c.first), c.described);
  }
}

TEST(FatChain, LongChainsAreFollowedWholeAndLoopsEndAtOnce) {
  // Longer than any fixed cap would allow: 150,000 clusters through FAT blocks.
  TestVolume large(160'000);
  large.bytes().resize(large.cluster_pos(2));  // the FAT is all a chain needs
  for (std::uint32_t c = 2; c < 150'001; ++c) large.set_fat(c, c + 1);
  large.set_fat(150'001, 0xFFFFFFFF);
  const auto follow = [&] {
    const auto source = large.source();
    return *fx::read_fat_chain(source, large.boot(), 0, 2, 1'000'000);
  };
  const auto whole = follow();
  ASSERT_EQ(whole.clusters.size(), 150'000u);
  EXPECT_EQ(whole.clusters.back(), 150'001u);
  EXPECT_EQ(whole.end, fx::ChainEnd::EndOfChain);
  // The same chain turned back onto its start at the end: every cluster once.
  large.set_fat(150'001, 2);
  const auto looped = follow();
  EXPECT_EQ(looped.clusters.size(), 150'000u);
  EXPECT_EQ(looped.end, fx::ChainEnd::Loop);
  EXPECT_EQ(looped.stop_value, 2u);
}

TEST(FatChain, EntryPastTheSourceIsAReadError) {
  TestVolume vol(32);
  vol.set_fat(3, 1'000'000);
  exfat_test::put_le(vol.bytes(), 92, 2'000'000, 4);  // a cluster count that lets the chain go there
  const auto source = vol.source();
  const auto chain = fx::read_fat_chain(source, vol.boot(), 0, 3, 100);
  ASSERT_FALSE(chain);
  EXPECT_THAT(chain, FailsWith(fmt::format("Read error: read range is outside source: offset={}, length=4, "
                                           "size={} (FAT entry of cluster 1000000)",
                                           512 + 4'000'000, source.size())));
  // Not read when the chain needs no more clusters than it has.
  EXPECT_TRUE(fx::read_fat_chain(source, vol.boot(), 0, 3, 2));
}

// Sixteen 1 KiB clusters, each filled with its own pattern.
struct PatternVolume {
  PatternVolume() : vol(16, 1) {
    for (std::uint32_t c = 2; c < 18; ++c) {
      const auto p = pattern(1024, static_cast<std::uint8_t>(c));
      vol.put(vol.cluster_pos(c), p);
    }
  }
  std::expected<fx::EntryData, fx::ExFatError> read(std::uint32_t first, std::uint64_t length, bool contiguous) {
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

class EntryData : public testing::Test, public PatternVolume {};

TEST_F(EntryData, ContiguousAndChained) {
  vol.chain({9, 3, 12});
  struct Case {
    std::uint32_t first;
    std::uint64_t length;
    bool contiguous;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Case> cases{
      {4, 2500, true, clusters({4, 5, 6}, 2500)},
      {17, 1024, true, clusters({17}, 1024)},
      {9, 3000, false, clusters({9, 3, 12}, 3000)},
      {9, 3072, false, clusters({9, 3, 12}, 3072)},
      {9, 1, false, clusters({9}, 1)},
  };
  for (const auto& c : cases) {
    const auto data = read(c.first, c.length, c.contiguous);
    ASSERT_THAT(data, Succeeds());
    EXPECT_EQ(data->bytes, c.bytes) << c.first << " " << c.length;
    EXPECT_FALSE(data->partial());
    EXPECT_TRUE(data->gap.empty());
  }
}

// Chains that do not cover the data length: the clusters they do reach, zeros
// after them, and the rest named as missing; never other clusters' bytes.
TEST_F(EntryData, ChainsThatFallShortArePartial) {
  struct Case {
    std::string name;
    std::function<void(TestVolume&)> mutate;
    std::uint32_t first;
    std::uint64_t length;
    std::vector<std::uint32_t> covered;
    std::string gap;
  };
  const std::vector<Case> cases{
      {"ends early",
       [](TestVolume& v) {
         v.chain({9, 3, 12});
       },
       9,
       8000,
       {9, 3, 12},
       "the FAT chain from cluster 9 ends after 3 clusters (FAT entry of cluster 12: 0xffffffff), 8 needed"},
      {"freed after deletion",
       [](TestVolume& v) { v.set_fat(14, 0); },
       14,
       5000,
       {14},
       "the FAT chain from cluster 14 ends after 1 cluster (FAT entry of cluster 14: 0x00000000), 5 needed"},
      {"loops on itself",
       [](TestVolume& v) { v.set_fat(7, 7); },
       7,
       16 * 1024,
       {7},
       "the FAT chain from cluster 7 loops back to cluster 7 after 1 cluster, 16 needed"},
      {"loops back to its start",
       [](TestVolume& v) {
         v.chain({7, 8, 2});
         v.set_fat(2, 7);
       },
       7,
       5000,
       {7, 8, 2},
       "the FAT chain from cluster 7 loops back to cluster 7 after 3 clusters, 5 needed"},
      {"leaves the heap",
       [](TestVolume& v) {
         v.chain({5, 6, 30});
       },
       5,
       3000,
       {5, 6},
       "the FAT chain from cluster 5 leaves the cluster heap after 2 clusters (next cluster 30), 3 needed"},
  };
  for (const auto& c : cases) {
    PatternVolume fresh;
    c.mutate(fresh.vol);
    const auto data = fresh.read(c.first, c.length, false);
    ASSERT_THAT(data, Succeeds()) << c.name;
    const std::uint64_t covered = c.covered.size() * 1024;
    auto expected = clusters({}, 0);
    for (const auto cl : c.covered) {
      const auto p = pattern(1024, static_cast<std::uint8_t>(cl));
      expected.insert(expected.end(), p.begin(), p.end());
    }
    expected.resize(c.length, 0);
    EXPECT_EQ(data->bytes, expected) << c.name;
    EXPECT_EQ(data->missing, (std::vector<fx::ByteRange>{{covered, c.length - covered}})) << c.name;
    EXPECT_EQ(data->gap, c.gap) << c.name;
  }
}

TEST_F(EntryData, EmptyWithoutReading) {
  const auto source = short_reads(vol.bytes(), 4096);
  for (const std::uint32_t first : {4u, 0u, 1u}) {
    for (const bool contiguous : {true, false}) {
      const auto data = fx::read_entry_data(source, vol.boot(), 0, first, 0, contiguous);
      ASSERT_TRUE(data);
      EXPECT_TRUE(data->bytes.empty());
      EXPECT_FALSE(data->partial());
    }
  }
  EXPECT_EQ(source.reads, 0u);
}

TEST_F(EntryData, InvalidClusters) {
  struct Case {
    std::uint32_t first;
    std::uint64_t length;
    bool contiguous;
    std::string error;
  };
  const std::vector<Case> cases{
      // Nothing of the data can be reached from a first cluster outside the heap.
      {18, 10, true, "Invalid cluster: 18 (the first cluster of the data)"},
      {500, 10, false, "Invalid cluster: 500 (the first cluster of the data)"},
      {0, 100, true, "Invalid cluster: 0 (the first cluster of the data)"},
      {1, 100, false, "Invalid cluster: 1 (the first cluster of the data)"},
      {16, 3000, true,
       "Invalid cluster: 18 (contiguous data from cluster 16 needs 3 clusters; the last cluster is 17)"},
  };
  for (const auto& c : cases) {
    const auto data = read(c.first, c.length, c.contiguous);
    EXPECT_THAT(data, FailsWith(c.error)) << c.first;
  }

  // With a cluster count at the 32-bit limit the last cluster is still placed
  // in 64-bit arithmetic, not wrapped back into the volume.
  exfat_test::put_le(vol.bytes(), 92, 0xFFFFFFFF, 4);
  const auto source = vol.source();
  const auto data = fx::read_entry_data(source, vol.boot(), 0, 0xFFFFFFFF, 10, true);
  EXPECT_THAT(data, FailsWith(fmt::format(
                        "Read error: read range is outside source: offset={}, length=10, size={} (cluster 4294967295)",
                        vol.cluster_pos(2) + (0xFFFFFFFFull - 2) * 1024, source.size())));
}

TEST_F(EntryData, LengthTheSourceCannotBackIsRefused) {
  const std::uint64_t heap_bytes = 16 * 1024;
  EXPECT_EQ(read(2, heap_bytes, true)->bytes.size(), heap_bytes);
  for (const std::uint64_t length :
       {heap_bytes + 1, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
    for (const bool contiguous : {true, false}) {
      const auto data = read(2, length, contiguous);
      EXPECT_THAT(data,
                  FailsWith(fmt::format(
                      "Data length {} exceeds the 16384 bytes the source holds from the cluster heap on", length)));
    }
  }
}

TEST_F(EntryData, ShortReadsLeaveZeros) {
  const auto source = short_reads(vol.bytes(), 100);
  const auto data = fx::read_entry_data(source, vol.boot(), 0, 4, 1500, true);
  ASSERT_TRUE(data);
  auto expected = clusters({4, 5}, 1500);
  std::fill(expected.begin() + 100, expected.begin() + 1024, 0);
  std::fill(expected.begin() + 1124, expected.end(), 0);
  EXPECT_EQ(data->bytes, expected);
  EXPECT_FALSE(data->partial());  // delivered short, not missing from the allocation
}

TEST_F(EntryData, ClusterPastTheSourceIsAReadError) {
  vol.bytes().resize(vol.bytes().size() - 512);  // the last cluster loses its second half
  const auto data = read(17, 1024, true);
  EXPECT_THAT(data, FailsWith(fmt::format(
                        "Read error: read range is outside source: offset={}, length=1024, size={} (cluster 17)",
                        vol.cluster_pos(17), vol.bytes().size())));
}

}  // namespace
