#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include "apfs_image.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/fs_apfs/btree_node.hpp"
#include "data_recovery/fs_apfs/scan.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"

namespace fa = data_recovery::fs_apfs;
namespace core = data_recovery::core;
using apfs_test::Bytes;
using apfs_test::child;
using apfs_test::dir_record;
using apfs_test::Image;
using apfs_test::Record;
using apfs_test::size_record;
using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;

namespace {

constexpr std::uint32_t kBs = 4096;

std::vector<fa::ApfsEntry> scan(Image& image) {
  const core::MemoryBlockSource source(image.bytes());
  const auto sb = fa::read_container_superblock(source, 0);
  EXPECT_THAT(sb, Succeeds());
  return sb ? fa::scan_apfs_vfs(source, *sb, 0) : std::vector<fa::ApfsEntry>{};
}

std::vector<std::string> names(const std::vector<fa::ApfsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> walk_names(Image& image, std::uint64_t root_block) {
  const core::MemoryBlockSource source(image.bytes());
  std::vector<fa::LeafRecord> records;
  const auto walked = fa::traverse_btree_node(source, root_block * kBs, kBs, 0, records);
  EXPECT_TRUE(walked);
  // The names of the directory records among them, in order.
  std::vector<std::string> out;
  for (const auto& r : records) {
    const core::ByteView key(r.key());
    if (key.size() < 14 || *key.u32(8) >> 28 != 3 || key.size() != 14u + *key.u16(12)) continue;
    out.emplace_back(r.key().begin() + 14, r.key().end());
  }
  return out;
}

}  // namespace

namespace data_recovery::fs_apfs {
void PrintTo(const ApfsEntry& e, std::ostream* os) {
  *os << "{" << e.name << ", size " << e.size << ", id " << e.object_id << ", parent " << e.parent_id
      << (e.is_directory ? ", dir}" : ", file}");
}
}  // namespace data_recovery::fs_apfs

namespace {

fa::ApfsEntry entry(std::string name, std::uint64_t size, std::uint64_t id, std::uint64_t parent, bool dir) {
  return fa::ApfsEntry{std::move(name), size, id, parent, fa::ApfsEntryStatus::Allocated, dir};
}

TEST(BtreeNodeHeader, ReadsItsFields) {
  const Bytes raw{0x03, 0x00, 0x05, 0x00, 0x10, 0x00, 0xff, 0xff, 0x20, 0x00, 0xff, 0xff};
  const auto h = fa::BtreeNodeHeader::parse(raw);
  EXPECT_EQ(h.flags, 3);
  EXPECT_TRUE(h.is_leaf());
  EXPECT_EQ(h.entry_count, 5);
  EXPECT_EQ(h.key_table_offset, 0x10);
  EXPECT_EQ(h.value_table_offset, 0x20);
}

TEST(TraverseBtreeNode, CollectsDepthFirstInEntryOrder) {
  Image image(kBs, 8);
  image.node(1, false, {child(2), child(3)});
  image.node(2, false, {child(4), child(5)});
  image.node(4, true, {dir_record(1, "a", 10, false), dir_record(1, "b", 11, false)});
  image.node(5, true, {dir_record(1, "c", 12, false)});
  image.node(3, true, {dir_record(1, "d", 13, false)});
  EXPECT_EQ(walk_names(image, 1), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(TraverseBtreeNode, LoopingAndDeepLinksEnd) {
  // A child that points back to the root, one that points to itself, and one
  // met a second time: each is walked once.
  Image image(kBs, 8);
  image.node(1, false, {child(1), child(2), child(2), child(3)});
  image.node(2, true, {dir_record(1, "leaf", 10, false)});
  image.node(3, false, {child(3), child(1), child(4)});
  image.node(4, true, {dir_record(1, "deeper", 11, false)});
  EXPECT_EQ(walk_names(image, 1), (std::vector<std::string>{"leaf", "deeper"}));

  // A chain of index nodes deeper than any real tree: the walk stops at the
  // depth limit, so the leaf at its end is not reached, and it does not recurse on.
  const std::uint64_t depth = fa::kMaxTreeDepth + 10;
  Image chain(kBs, depth + 2);
  for (std::uint64_t b = 1; b <= depth; ++b) chain.node(b, false, {child(b + 1)});
  chain.node(depth + 1, true, {dir_record(1, "bottom", 10, false)});
  EXPECT_TRUE(walk_names(chain, 1).empty());
  // A leaf exactly at the limit is still walked.
  Image edge(kBs, fa::kMaxTreeDepth + 2);
  for (std::uint64_t b = 1; b <= fa::kMaxTreeDepth; ++b) edge.node(b, false, {child(b + 1)});
  edge.node(fa::kMaxTreeDepth + 1, true, {dir_record(1, "bottom", 10, false)});
  EXPECT_EQ(walk_names(edge, 1), (std::vector<std::string>{"bottom"}));
}

TEST(TraverseBtreeNode, UnreachableChildrenArePassedOver) {
  Image image(kBs, 4);
  // Past the source's end, past 2^64 bytes, and a value too short for a block number.
  image.node(1, false, {child(1000), child(std::uint64_t{1} << 60), {Bytes(12, 0), Bytes(4, 2)}, child(2)});
  image.node(2, true, {dir_record(1, "kept", 10, false)});
  EXPECT_EQ(walk_names(image, 1), (std::vector<std::string>{"kept"}));

  // The root itself unreadable: the walk fails, naming the node's block and byte.
  const core::MemoryBlockSource source(image.bytes());
  std::vector<fa::LeafRecord> records;
  EXPECT_THAT(fa::traverse_btree_node(source, 100 * kBs, kBs, 0, records),
              FailsWith("Read error: read range is outside source: offset=409600, length=4096, size=16384"
                        " (B-tree node at block 100, byte 409600)"));
  // Behind a container offset the block counts from that offset; a position off
  // the block grid is named by its byte alone.
  EXPECT_EQ(fa::traverse_btree_node(source, 8192 + 5 * kBs, kBs, 8192, records).error().place,
            (fa::ApfsPlace{fa::ApfsObject::BtreeNode, 8192 + 5 * kBs, 5}));
  EXPECT_EQ(fa::traverse_btree_node(source, 20000, kBs, 0, records).error().place,
            (fa::ApfsPlace{fa::ApfsObject::BtreeNode, 20000, std::nullopt}));
  EXPECT_THAT(fa::traverse_btree_node(source, 0, 1000, 0, records), FailsWith("Invalid APFS block size: 1000"));
}

TEST(TraverseBtreeNode, TablesAndEntriesOutsideTheNode) {
  Image image(kBs, 3);
  // entry_count far beyond what the tables hold: the table bytes after the real
  // entries are read as slots until one would leave the block.
  image.node(1, true, {dir_record(1, "one", 10, false), dir_record(1, "two", 11, false)}, 0xFFFF);
  {
    const core::MemoryBlockSource source(image.bytes());
    std::vector<fa::LeafRecord> records;
    ASSERT_THAT(fa::traverse_btree_node(source, kBs, kBs, 0, records), Succeeds());
    EXPECT_LE(records.size(), (kBs - 56) / 4);
    EXPECT_EQ(walk_names(image, 1), (std::vector<std::string>{"one", "two"}));
  }

  // A key that runs past the block is skipped, its neighbours are not.
  image.node(2, true, {dir_record(1, "x", 10, false), dir_record(1, "y", 11, false)});
  Bytes& b = image.bytes();
  apfs_test::put(b, 2 * kBs + 56 + 2, 0xFFFF, 2);  // key length of entry 0
  EXPECT_EQ(walk_names(image, 2), (std::vector<std::string>{"y"}));

  // A value offset that cannot be counted from the block's end is counted from
  // the value table instead, which always ends past the block: the entry is skipped.
  Image alt(kBs, 2);
  alt.node(1, true, {dir_record(1, "z", 10, false), dir_record(1, "w", 11, false)});
  apfs_test::put(alt.bytes(), kBs + 56 + 8, kBs - 10, 2);  // value offset of entry 0, length 20
  EXPECT_EQ(walk_names(alt, 1), (std::vector<std::string>{"w"}));
}

TEST(ScanApfsVfs, RecordsBecomeEntries) {
  Image image(kBs, 8);
  image.container({2, 0, 5});
  image.volume(2, 3);
  image.node(3, true,
             {size_record(20, 1),
              dir_record(1, "docs", 16, true),
              dir_record(16, "a.txt", 20, false),
              dir_record(0, "b\xff.txt", 21, false),
              size_record(20, 777),
              size_record(16, 9),
              // too short: a key of 11 bytes, a size value of 31 bytes, a name longer than its key
              {Bytes(11, 0), Bytes(40, 0)},
              {apfs_test::cat({apfs_test::le(22, 8), apfs_test::le(std::uint64_t{2} << 28, 4)}), Bytes(31, 0)},
              {apfs_test::cat({apfs_test::le(1, 8), apfs_test::le(std::uint64_t{3} << 28, 4), apfs_test::le(9, 2),
                               Bytes{'s', 'h'}}),
               Bytes(20, 0)},
              // a directory value of exactly 18 bytes has no kind byte: a file
              {dir_record(1, "short", 30, true).first, apfs_test::le(30, 18)}});
  // Volume two holds the same object id as volume one; both are listed.
  image.volume(5, 6);
  image.node(6, false, {child(7)});
  image.node(7, true, {dir_record(1, "again", 16, false)});
  image.container({2, 0, 5});
  EXPECT_EQ(scan(image), (std::vector<fa::ApfsEntry>{
                             entry("docs", 9, 16, 1, true),
                             entry("a.txt", 777, 20, 16, false),
                             entry("b\xEF\xBF\xBD.txt", 0, 21, 0, false),
                             entry("short", 0, 30, 1, false),
                             entry("again", 0, 16, 1, false),
                         }));
}

TEST(ScanApfsVfs, BadVolumesAreSkipped) {
  Image image(kBs, 12);
  image.volume(2, 3);  // root past the source's end
  apfs_test::put(image.bytes(), 2 * kBs + 124, 500, 8);
  image.seal(2);
  image.volume(4, std::uint64_t{1} << 62);  // root past 2^64 bytes
  image.volume(6, 7);                       // checksum broken below
  image.node(7, true, {dir_record(1, "hidden", 10, false)});
  image.bytes()[6 * kBs + 140] ^= 1;
  image.volume(8, 9);
  image.node(9, true, {dir_record(1, "visible", 11, false)});
  image.container({0, 2, 4, 6, std::uint64_t{1} << 61, 999, 8});
  EXPECT_EQ(names(scan(image)), (std::vector<std::string>{"visible"}));

  Image none(kBs, 2);
  none.container({0, 0, 0});
  EXPECT_TRUE(scan(none).empty());
}

TEST(ScanApfsVfs, OverlappingNamesAreBoundedBySourceSize) {
  // Twenty entries of one leaf share the same key with a 3,000-byte name. The
  // names copied over the scan never exceed the source's 16,384 bytes: five fit.
  Image image(kBs, 4);
  Bytes& b = image.bytes();
  const auto [key, value] = dir_record(1, std::string(3000, 'n'), 10, false);
  const std::size_t node = 3 * kBs;
  apfs_test::put(b, node + 32, 2, 2);
  apfs_test::put(b, node + 34, 20, 2);
  apfs_test::put(b, node + 40, 80, 2);
  for (std::size_t i = 0; i < 20; ++i) {
    apfs_test::put(b, node + 56 + 4 * i, 160, 2);
    apfs_test::put(b, node + 58 + 4 * i, key.size(), 2);
    apfs_test::put(b, node + 56 + 80 + 4 * i, value.size(), 2);
    apfs_test::put(b, node + 58 + 80 + 4 * i, value.size(), 2);
  }
  std::copy(key.begin(), key.end(), b.begin() + node + 56 + 160);
  std::copy(value.begin(), value.end(), b.begin() + node + kBs - value.size());
  image.volume(2, 3);
  image.container({2});
  EXPECT_EQ(scan(image).size(), 16384u / 3000u);
}

// Containers built to make the scan repeat work: volumes that share a tree,
// index nodes that share children or loop, chains past the depth limit, leaves
// whose every table slot names the same record. However the links run, each
// block is read at most once after the container superblock (never more reads
// than the source has blocks), and each node's records are listed once.
TEST(ScanApfsVfs, HostileContainersAreWalkedOncePerNode) {
  struct Case {
    const char* name;
    std::uint32_t block_size;
    std::size_t blocks;
    std::function<void(Image&)> build;
    std::vector<std::string> names;  // the entries' names, in order; unused when `count` is set
    std::size_t count = 0;           // the number of entries, for floods
  };
  const std::uint32_t big = 65536;
  const std::size_t flood_4k = Image::flood_count(kBs);
  const std::size_t flood_64k = Image::flood_count(big);
  const Case cases[] = {
      {"volumes sharing a root, one listed again",
       kBs,
       6,
       [](Image& im) {
         im.volume(1, 4).volume(2, 4).volume(3, 4);
         im.node(4, true, {dir_record(1, "a", 10, false), dir_record(1, "b", 11, false)});
         im.container({1, 2, 3, 1, 1});
       },
       {"a", "b"}},
      {"one volume listed as often as the block allows",
       kBs,
       5,
       [](Image& im) {
         im.volume(1, 2);
         im.node(2, false, {child(3), child(4)});
         im.node(3, true, {dir_record(1, "x", 10, false)});
         im.node(4, true, {dir_record(1, "y", 11, false)});
         im.container(std::vector<std::uint64_t>((kBs - 184) / 8, 1));
       },
       {"x", "y"}},
      {"a second volume rooted inside the first one's tree",
       kBs,
       6,
       [](Image& im) {
         im.volume(1, 3).volume(2, 4);
         im.node(3, false, {child(4), child(5)});
         im.node(4, true, {dir_record(1, "shared", 10, false)});
         im.node(5, true, {dir_record(1, "own", 11, false)});
         im.container({1, 2});
       },
       {"shared", "own"}},
      {"self-loops and cycles across levels",
       kBs,
       6,
       [](Image& im) {
         im.volume(1, 2);
         im.node(2, false, {child(2), child(3), child(2)});
         im.node(3, false, {child(2), child(4), child(3), child(5)});
         im.node(4, true, {dir_record(1, "p", 10, false)});
         im.node(5, false, {child(3), child(4), child(5), child(2)});
         im.container({1});
       },
       {"p"}},
      {"every index node links to every node of the next level",
       kBs,
       20,
       [](Image& im) {
         // Levels of four nodes, blocks 2-5, 6-9, 10-13, leaves 14-17: 4^4
         // paths lead to each leaf, one walk reaches it.
         im.volume(1, 18);
         auto level = [](std::uint64_t first) {
           return std::vector<Record>{child(first), child(first + 1), child(first + 2), child(first + 3)};
         };
         im.node(18, false, level(2));
         for (std::uint64_t b = 2; b < 14; ++b) im.node(b, false, level(b < 6 ? 6 : b < 10 ? 10 : 14));
         for (std::uint64_t b = 14; b < 18; ++b)
           im.node(b, true, {dir_record(1, "leaf" + std::to_string(b), b, false)});
         im.container({1, 1});
       },
       {"leaf14", "leaf15", "leaf16", "leaf17"}},
      {"a chain past the depth limit, its tail a second volume's root",
       kBs,
       fa::kMaxTreeDepth + 12,
       [](Image& im) {
         // The first volume reaches blocks 2 to 2 + the limit; the nodes past it
         // are not counted as walked, so the second volume still lists the tail.
         const std::uint64_t last = fa::kMaxTreeDepth + 10;
         for (std::uint64_t b = 2; b < last; ++b) im.node(b, false, {child(b + 1), child(2)});
         im.node(last, true, {dir_record(1, "tail", 10, false)});
         im.volume(1, 2).volume(last + 1, fa::kMaxTreeDepth + 4);
         im.container({1, last + 1});
       },
       {"tail"}},
      {"children past the source's end",
       kBs,
       4,
       [](Image& im) {
         std::vector<Record> far;
         for (std::uint64_t b = 0; b < 140; ++b) far.push_back(child(1000 + b));
         far.push_back(child(3));
         im.volume(1, 2);
         im.node(2, false, far);
         im.node(3, true, {dir_record(1, "near", 10, false)});
         im.container({1});
       },
       {"near"}},
      {"full leaves under volumes sharing a root, 4 KiB blocks",
       kBs,
       19,
       [](Image& im) {
         std::vector<Record> leaves;
         for (std::uint64_t b = 3; b < 19; ++b) leaves.push_back(child(b));
         im.volume(1, 2);
         im.node(2, false, leaves);
         for (std::uint64_t b = 3; b < 19; ++b) im.flood_leaf(b, 1, 16);
         im.container(std::vector<std::uint64_t>((kBs - 184) / 8, 1));
       },
       {},
       16 * flood_4k},
      {"full leaves under volumes sharing a root, 64 KiB blocks",
       big,
       16,
       [](Image& im) {
         std::vector<Record> leaves;
         for (std::uint64_t b = 3; b < 16; ++b) leaves.push_back(child(b));
         im.volume(1, 2);
         im.node(2, false, leaves);
         for (std::uint64_t b = 3; b < 16; ++b) im.flood_leaf(b, 1, 16);
         im.container(std::vector<std::uint64_t>((big - 184) / 8, 1));
       },
       {},
       13 * flood_64k},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image(c.block_size, c.blocks);
    c.build(image);
    const data_recovery::testing::ScriptedSource source(image.bytes());
    const auto sb = fa::read_container_superblock(core::MemoryBlockSource(image.bytes()), 0);
    ASSERT_THAT(sb, Succeeds());
    const auto entries = fa::scan_apfs_vfs(source, *sb, 0);
    if (c.count) {
      EXPECT_EQ(entries.size(), c.count);
    } else {
      EXPECT_EQ(names(entries), c.names);
    }
    std::size_t total = 0;
    for (const auto& [offset, reads] : source.log.per_offset()) {
      EXPECT_EQ(reads, 1u) << "block at " << offset;
      total += reads;
    }
    EXPECT_LE(total, c.blocks);
  }
}

TEST(TraverseBtreeNode, NodesWalkedInOneScanAreNotWalkedAgain) {
  Image image(kBs, 4);
  image.node(1, false, {child(2), child(3)});
  image.node(2, true, {dir_record(1, "two", 10, false)});
  image.node(3, true, {dir_record(1, "three", 11, false)});
  const core::MemoryBlockSource source(image.bytes());
  fa::WalkedNodes walked;
  std::vector<fa::LeafRecord> records;
  // A walk from block 3 first; the walk from the root then adds only block 2's
  // record, and a second walk from the root adds nothing and still succeeds.
  ASSERT_THAT(fa::traverse_btree_node(source, 3 * kBs, kBs, 0, records, walked), Succeeds());
  ASSERT_THAT(fa::traverse_btree_node(source, 1 * kBs, kBs, 0, records, walked), Succeeds());
  ASSERT_THAT(fa::traverse_btree_node(source, 1 * kBs, kBs, 0, records, walked), Succeeds());
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(walked.size(), 3u);
}

TEST(ScanApfsVfs, GeneratedFixture) {
  std::ifstream in(std::filesystem::path(DR_SOURCE_DIR) / "fixtures/images/apfs_container.img", std::ios::binary);
  const Bytes bytes{std::istreambuf_iterator<char>(in), {}};
  const core::MemoryBlockSource source(bytes);
  const auto sb = fa::read_container_superblock(source, 0);
  ASSERT_THAT(sb, Succeeds());
  EXPECT_EQ(sb->fs_oids.size(), 100u);
  EXPECT_EQ(fa::scan_apfs_vfs(source, *sb, 0),
            (std::vector<fa::ApfsEntry>{
                entry("Documents", 0, 16, 1, true),
                entry("Photos", 0, 17, 1, true),
                entry("readme.txt", 1234, 18, 1, false),
                entry("notes.txt", 88, 21, 16, false),
                entry("report.pdf", 52311, 20, 16, false),
                entry("2024", 0, 23, 17, true),
                entry("beach.jpg", 204800, 22, 17, false),
                entry("sunset.png", 77123, 24, 23, false),
                entry("Backups", 0, 1016, 1, true),
                entry("empty.dat", 0, 1018, 1, false),
                entry("\xE4\xB8\xAD\xE6\x96\x87\xE6\xAA\x94\xE5\x90\x8D.txt", 42, 1019, 1, false),
                entry("2023.zip", 1048576, 1017, 1016, false),
            }));
}

}  // namespace
