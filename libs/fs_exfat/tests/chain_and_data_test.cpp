#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "data_recovery/core/data_sink.hpp"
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

// A chained file of more clusters than any fixed cap on chains would allow
// comes back whole. The volume is sparse: the FAT and three marked clusters.
TEST(EntryDataLong, ChainOfMoreThanAHundredThousandClustersComesBackWhole) {
  constexpr std::uint32_t kClusters = 200'004;
  constexpr std::uint32_t kChain = 100'001;  // every other cluster from 2
  const std::uint32_t fat_length = (4 * (kClusters + 2) + 511) / 512;
  const std::uint32_t heap = 1 + fat_length;
  data_recovery::testing::SparseSource source((std::uint64_t{heap} + kClusters) * 512, 0x5A);
  source.place(0, exfat_test::boot_sector_bytes(1, fat_length, heap, kClusters, 2));
  std::vector<std::uint8_t> fat(std::size_t{4} * (kClusters + 2), 0);
  for (std::uint32_t i = 0; i < kChain; ++i) {
    exfat_test::put_le(fat, 4 * (2 + 2 * std::size_t{i}), i + 1 < kChain ? 2 + 2 * (i + 1) : 0xFFFFFFFF, 4);
  }
  source.place(512, fat);
  const auto at = [&](std::uint32_t cluster) { return (std::uint64_t{heap} + cluster - 2) * 512; };
  const std::uint32_t middle = 2 + 2 * 50'000;
  const std::uint32_t last = 2 + 2 * (kChain - 1);
  source.place(at(2), pattern(512, 1));
  source.place(at(3), pattern(512, 9));  // between the chain's clusters, never read
  source.place(at(middle), pattern(512, 2));
  source.place(at(last), pattern(512, 3));
  const std::uint64_t length = std::uint64_t{kChain - 1} * 512 + 100;
  const auto boot = *fx::read_boot_sector(source, 0);
  const auto data = fx::read_entry_data(source, boot, 0, 2, length, false);
  ASSERT_THAT(data, Succeeds());
  ASSERT_EQ(data->bytes.size(), length);
  EXPECT_FALSE(data->partial()) << data->gap;
  const auto piece = [&](std::uint64_t index, std::size_t n) {
    return std::vector<std::uint8_t>(data->bytes.begin() + static_cast<std::ptrdiff_t>(index * 512),
                                     data->bytes.begin() + static_cast<std::ptrdiff_t>(index * 512 + n));
  };
  EXPECT_EQ(piece(0, 512), pattern(512, 1));
  EXPECT_EQ(piece(1, 512), std::vector<std::uint8_t>(512, 0x5A));
  EXPECT_EQ(piece(50'000, 512), pattern(512, 2));
  auto tail = pattern(512, 3);
  tail.resize(100);
  EXPECT_EQ(piece(kChain - 1, 100), tail);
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

// Collects what read_entry_data_to delivers, in blocks that do not line up
// with the clusters.
class VectorSink final : public core::DataSink {
 public:
  std::span<std::uint8_t> block() override { return block_; }
  bool put(std::size_t n) override {
    bytes.insert(bytes.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::array<std::uint8_t, 700> block_{};
};

// The streaming reader gives what the whole-file reader gives: the same
// bytes, missing ranges and gap, or an error too (its reads are the sink's
// blocks, so a read error names another length).
void expect_streamed_equal(const core::BlockSource& source, const fx::ExFatBootSector& boot, std::uint32_t first,
                           std::uint64_t length, bool contiguous,
                           const std::expected<fx::EntryData, fx::ExFatError>& data) {
  VectorSink sink;
  const auto gaps = fx::read_entry_data_to(source, boot, 0, first, length, contiguous, sink);
  ASSERT_EQ(gaps.has_value(), data.has_value()) << first << " " << length;
  if (!data) return;
  EXPECT_EQ(sink.bytes, data->bytes) << first << " " << length;
  EXPECT_EQ(gaps->missing, data->missing) << first << " " << length;
  EXPECT_EQ(gaps->gap, data->gap) << first << " " << length;
}

// Sixteen 1 KiB clusters, each filled with its own pattern.
struct PatternVolume {
  PatternVolume() : vol(16, 1) {
    for (std::uint32_t c = 2; c < 18; ++c) {
      const auto p = pattern(1024, static_cast<std::uint8_t>(c));
      vol.put(vol.cluster_pos(c), p);
    }
  }
  // Reads with both readers, which must agree: the streaming one holds no
  // list of the clusters.
  std::expected<fx::EntryData, fx::ExFatError> read(std::uint32_t first, std::uint64_t length, bool contiguous) {
    const auto source = vol.source();
    auto data = fx::read_entry_data(source, vol.boot(), 0, first, length, contiguous);
    expect_streamed_equal(source, vol.boot(), first, length, contiguous, data);
    return data;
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

// The pattern volume with an allocation bitmap: the root (cluster 2) names it
// in cluster 17, and clusters 2 and 17 are in use.
struct DeletedVolume : PatternVolume {
  DeletedVolume() {
    std::vector<std::uint8_t> root(1024, 0);
    root[0] = 0x81;
    exfat_test::put_le(root, 20, 17, 4);
    exfat_test::put_le(root, 24, 2, 8);
    vol.put(vol.cluster_pos(2), root);
    vol.chain({17});
    vol.put(vol.cluster_pos(17), std::vector<std::uint8_t>(1024, 0));
    in_use(2);
    in_use(17);
  }
  void in_use(std::uint32_t c) {
    const std::uint64_t bit = c - 2;
    const std::uint64_t at = vol.cluster_pos(17) + bit / 8;
    vol.bytes()[at] = static_cast<std::uint8_t>(vol.bytes()[at] | (1U << (bit % 8)));
  }
};

// A deleted entry's data: a contiguous run keeps its places and loses the
// clusters in use again; an intact chain is followed as it stands; a freed
// one is taken from the free clusters in order, as sleuthkit takes it; what
// cannot be had is missing, never a short success. Both readers agree.
TEST(DeletedEntryData, JudgedByTheAllocationBitmap) {
  struct Case {
    std::string name;
    std::function<void(DeletedVolume&)> mutate;
    std::uint32_t first;
    std::uint64_t length;
    bool contiguous;
    std::vector<std::uint32_t> clusters;  // 0: lost, zeros
    std::vector<fx::ByteRange> missing;
    std::string gap;
  };
  const std::vector<Case> cases{
      {"contiguous and free", [](DeletedVolume&) {}, 4, 2500, true, {4, 5, 6}, {}, ""},
      {"contiguous with a cluster in use",
       [](DeletedVolume& d) { d.in_use(5); },
       4,
       2500,
       true,
       {4, 0, 6},
       {{1024, 1024}},
       "1 of its 3 clusters from cluster 4 are in use by other entries now"},
      {"contiguous, all in use",
       [](DeletedVolume& d) {
         d.in_use(4);
         d.in_use(5);
       },
       4,
       2000,
       true,
       {0, 0},
       {{0, 2000}},
       "2 of its 2 clusters from cluster 4 are in use by other entries now"},
      {"an intact chain, out of order",
       [](DeletedVolume& d) {
         d.vol.chain({9, 3, 12});
       },
       9,
       3000,
       false,
       {9, 3, 12},
       {},
       ""},
      {"a freed chain around clusters in use",
       [](DeletedVolume& d) {
         d.in_use(5);
         d.in_use(7);
       },
       4,
       4000,
       false,
       {4, 6, 8, 9},
       {},
       ""},
      {"a chain through a cluster in use again",
       [](DeletedVolume& d) {
         d.vol.chain({9, 3, 12});
         d.in_use(3);
       },
       9,
       3000,
       false,
       {9, 10, 11},
       {},
       ""},
      {"a chain going on past the data",
       [](DeletedVolume& d) {
         d.vol.chain({9, 3, 12});
       },
       9,
       2000,
       false,
       {9, 10},
       {},
       ""},
      {"a freed chain whose first cluster is in use",
       [](DeletedVolume& d) { d.in_use(4); },
       4,
       1500,
       false,
       {},
       {{0, 1500}},
       "its first cluster 4 is in use by another entry now"},
      {"a freed chain with too few free clusters left",
       [](DeletedVolume& d) { d.in_use(15); },
       14,
       4096,
       false,
       {14, 16},
       {{2048, 2048}},
       "the volume has 2 free clusters from cluster 14 on, 4 needed"},
      {"without a bitmap every cluster counts as free",
       [](DeletedVolume& d) {
         d.in_use(3);
         d.vol.bytes()[d.vol.cluster_pos(2)] = 0;  // the root ends before naming it
       },
       3,
       2048,
       true,
       {3, 4},
       {},
       ""},
  };
  for (const auto& c : cases) {
    DeletedVolume d;
    c.mutate(d);
    std::vector<std::uint8_t> expected;
    for (const std::uint32_t cl : c.clusters) {
      const auto p = cl == 0 ? std::vector<std::uint8_t>(1024, 0) : pattern(1024, static_cast<std::uint8_t>(cl));
      expected.insert(expected.end(), p.begin(), p.end());
    }
    expected.resize(c.length, 0);
    const auto source = d.vol.source();
    const auto data =
        fx::read_entry_data(source, d.vol.boot(), 0, c.first, c.length, c.contiguous, fx::EntryState::Deleted);
    ASSERT_THAT(data, Succeeds()) << c.name;
    EXPECT_EQ(data->bytes, expected) << c.name;
    EXPECT_EQ(data->missing, c.missing) << c.name;
    EXPECT_EQ(data->gap, c.gap) << c.name;
    VectorSink sink;
    const auto gaps =
        fx::read_entry_data_to(source, d.vol.boot(), 0, c.first, c.length, c.contiguous, sink, fx::EntryState::Deleted);
    ASSERT_THAT(gaps, Succeeds()) << c.name;
    EXPECT_EQ(sink.bytes, expected) << c.name;
    EXPECT_EQ(gaps->missing, c.missing) << c.name;
    EXPECT_EQ(gaps->gap, c.gap) << c.name;
  }
}

// A bitmap of two clusters that do not follow one another: a bit in its second
// cluster is found through the bitmap's own chain.
TEST(DeletedEntryData, BitmapOverSeveralClustersFollowsItsChain) {
  TestVolume vol(5000);  // 512-byte clusters: 625 bytes of bitmap
  std::vector<std::uint8_t> root(32, 0);
  root[0] = 0x81;
  exfat_test::put_le(root, 20, 100, 4);
  exfat_test::put_le(root, 24, 625, 8);
  vol.put(vol.cluster_pos(2), root);
  vol.chain({100, 300});
  const std::uint32_t taken = 4100;  // bit 4098: byte 512, the second cluster's first
  vol.bytes()[vol.cluster_pos(300)] = 1U << ((taken - 2) % 8);
  for (const std::uint32_t c : {4099u, 4100u, 4101u})
    vol.put(vol.cluster_pos(c), pattern(512, static_cast<std::uint8_t>(c)));
  const auto source = vol.source();
  const auto data = fx::read_entry_data(source, vol.boot(), 0, 4099, 1536, true, fx::EntryState::Deleted);
  ASSERT_THAT(data, Succeeds());
  auto expected = pattern(512, static_cast<std::uint8_t>(4099));
  expected.resize(1024, 0);
  const auto last = pattern(512, static_cast<std::uint8_t>(4101));
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(data->bytes, expected);
  EXPECT_EQ(data->missing, (std::vector<fx::ByteRange>{{512, 512}}));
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

// A chain of a hundred thousand scattered clusters, whole or turned back into
// itself at its end, streams as the whole-file reader reads it: the loop is
// found in constant memory and the rest named missing.
TEST(EntryDataLong, StreamedChainsEqualTheWholeFileReaderLoopsIncluded) {
  constexpr std::uint32_t kClusters = 200'004;
  constexpr std::uint32_t kChain = 100'001;  // every other cluster from 2
  const std::uint32_t fat_length = (4 * (kClusters + 2) + 511) / 512;
  const std::uint32_t heap = 1 + fat_length;
  const std::uint32_t last = 2 + 2 * (kChain - 1);
  const std::uint32_t middle = 2 + 2 * 50'000;
  struct Case {
    std::uint32_t last_value;  // the FAT entry of the chain's last cluster
    std::string gap;
  };
  const std::vector<Case> cases{
      {0xFFFFFFFF, ""},
      {2, "the FAT chain from cluster 2 loops back to cluster 2 after 100001 clusters, 100011 needed"},
      {middle, fmt::format("the FAT chain from cluster 2 loops back to cluster {} after 100001 clusters, 100011 needed",
                           middle)},
  };
  for (const auto& c : cases) {
    data_recovery::testing::SparseSource source((std::uint64_t{heap} + kClusters) * 512, 0x5A);
    source.place(0, exfat_test::boot_sector_bytes(1, fat_length, heap, kClusters, 2));
    std::vector<std::uint8_t> fat(std::size_t{4} * (kClusters + 2), 0);
    for (std::uint32_t i = 0; i + 1 < kChain; ++i)
      exfat_test::put_le(fat, 4 * (2 + 2 * std::size_t{i}), 2 + 2 * (i + 1), 4);
    exfat_test::put_le(fat, 4 * std::size_t{last}, c.last_value, 4);
    source.place(512, fat);
    const auto at = [&](std::uint32_t cluster) { return (std::uint64_t{heap} + cluster - 2) * 512; };
    source.place(at(2), pattern(512, 1));
    source.place(at(middle), pattern(512, 2));
    source.place(at(last), pattern(512, 3));
    // Ten clusters more than the chain holds when it loops; the chain's own length when it ends.
    const std::uint64_t length =
        c.gap.empty() ? std::uint64_t{kChain - 1} * 512 + 100 : std::uint64_t{kChain + 10} * 512;
    const auto boot = *fx::read_boot_sector(source, 0);
    const auto data = fx::read_entry_data(source, boot, 0, 2, length, false);
    ASSERT_THAT(data, Succeeds());
    EXPECT_EQ(data->gap, c.gap);
    expect_streamed_equal(source, boot, 2, length, false, data);
  }
}

}  // namespace
