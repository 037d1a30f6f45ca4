#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/fs_exfat/directory_walk.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "test_volume.hpp"

// Entry sets are described with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fx = data_recovery::fs_exfat;
using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;
using exfat_test::file_set;
using exfat_test::SetOptions;
using exfat_test::TestVolume;

namespace {

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> slot(std::uint8_t type) {
  std::vector<std::uint8_t> s(32, 0);
  s[0] = type;
  return s;
}

std::vector<std::string> names(const std::vector<fx::ExFatEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(DirectoryEntries, DecodesLiveAndDeletedSets) {
  SetOptions dir{.directory = true, .first_cluster = 9, .data_length = 4096, .no_fat_chain = true};
  SetOptions gone{.deleted = true, .first_cluster = 12, .data_length = 77};
  const auto bytes = concat({slot(0x81), slot(0x82), file_set(u"docs", dir), file_set(u"old.txt", gone), slot(0x00),
                             file_set(u"after_end", {})});
  const auto entries = fx::parse_directory_entries(bytes, 1000);
  ASSERT_EQ(entries.size(), 2u);
  const fx::ExFatEntry expected_dir{1064,  std::nullopt, "docs",     9,          4096,      true,
                                    false, true,         0x11111111, 0x22222222, 0x33333333};
  EXPECT_EQ(entries[0], expected_dir);
  EXPECT_EQ(entries[1].entry_offset, 1064u + 96);
  EXPECT_EQ(entries[1].name, "old.txt");
  EXPECT_TRUE(entries[1].is_deleted);
  EXPECT_FALSE(entries[1].is_directory);
  EXPECT_FALSE(entries[1].no_fat_chain);
  EXPECT_EQ(entries[1].first_cluster, 12u);
  EXPECT_EQ(entries[1].data_length, 77u);
}

TEST(DirectoryEntries, Names) {
  struct Case {
    std::u16string units;
    std::optional<std::uint8_t> name_length;
    std::string name;
  };
  const std::vector<Case> cases{
      {u"abcdefghijklmnopqrstuvwxyz0123456789", std::nullopt, "abcdefghijklmnopqrstuvwxyz0123456789"},
      {u"abcdefghijklmno", 5, "abcde"},
      {u"abc", 0, ""},
      {u"r\u00e9sum\u00e9 \u8cc7\u6599\u593e", std::nullopt,
       "r\xC3\xA9sum\xC3\xA9 \xE8\xB3\x87\xE6\x96\x99\xE5\xA4\xBE"},
      {u"\U0001F600 smile", std::nullopt, "\xF0\x9F\x98\x80 smile"},
      {u"a\xD800z\xDC00", std::nullopt, "a\xEF\xBF\xBDz\xEF\xBF\xBD"},  // unpaired surrogates
      {std::u16string(u"ab\0\0cd", 6), std::nullopt, "abcd"},           // zero units dropped, not a terminator
  };
  for (const auto& c : cases) {
    const auto entries = fx::parse_directory_entries(file_set(c.units, {.name_length = c.name_length}), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, c.name);
  }
}

TEST(DirectoryEntries, MalformedSets) {
  // Second slot not a stream extension: the whole set is skipped, including
  // the file entry set hidden in the slot its secondary count claims.
  auto broken = file_set(u"hidden", {});  // 3 slots
  broken[32] = 0xC1;
  broken[64] = 0x85;
  broken[65] = 0;
  EXPECT_EQ(names(fx::parse_directory_entries(concat({broken, file_set(u"next", {})}), 0)),
            (std::vector<std::string>{"next"}));

  // Secondary count 0 still takes the next slot as its stream extension; the
  // parse continues at that slot, which is stepped over.
  auto lone = file_set(u"x", {.first_cluster = 5, .data_length = 3});
  lone[1] = 0;
  const auto from_lone = fx::parse_directory_entries(concat({lone, file_set(u"y", {})}), 0);
  EXPECT_EQ(names(from_lone), (std::vector<std::string>{"", "y"}));
  EXPECT_EQ(from_lone[0].data_length, 3u);

  // A set cut off by the end of the data ends the parse; so does a lone file
  // entry in the last slot.
  const auto whole = concat({file_set(u"first", {}), file_set(u"second", {})});
  EXPECT_EQ(names(fx::parse_directory_entries(std::span(whole).first(whole.size() - 32), 0)),
            (std::vector<std::string>{"first"}));
  auto last = concat({file_set(u"first", {}), slot(0x85)});
  last.back() = 0;
  last[last.size() - 31] = 0;  // secondary count 0
  EXPECT_EQ(names(fx::parse_directory_entries(last, 0)), (std::vector<std::string>{"first"}));

  // Deleted secondaries of a live set still count; a trailing partial slot is ignored.
  auto mixed = file_set(u"mixed", {});
  mixed[32] = 0x40;
  mixed[64] = 0x41;
  mixed.resize(mixed.size() + 31, 0x85);
  EXPECT_EQ(names(fx::parse_directory_entries(mixed, 0)), (std::vector<std::string>{"mixed"}));
  EXPECT_TRUE(fx::parse_directory_entries({}, 0).empty());
  // Positions past 64 bits end the parse instead of wrapping.
  EXPECT_TRUE(fx::parse_directory_entries(file_set(u"a", {}), std::numeric_limits<std::uint64_t>::max()).size() == 1);
  EXPECT_EQ(
      fx::parse_directory_entries(concat({slot(0x81), file_set(u"a", {})}), std::numeric_limits<std::uint64_t>::max())
          .size(),
      0u);
}

// A volume of 512-byte clusters: root (cluster 2) holds hello.txt, docs/ (3),
// a deleted directory gone/ (6, holding in_gone.txt) and a deleted file; docs
// holds readme.md and sub/ (4, FAT-chained, no data length), which holds
// leaf.txt.
struct WalkVolume {
  WalkVolume() {
    vol.add_set(2, slot(0x81));  // allocation bitmap entry
    hello = vol.add_set(2, file_set(u"hello.txt", {.first_cluster = 10, .data_length = 5, .no_fat_chain = true}));
    docs = vol.add_set(
        2, file_set(u"docs", {.directory = true, .first_cluster = 3, .data_length = 512, .no_fat_chain = true}));
    gone =
        vol.add_set(2, file_set(u"gone", {.directory = true, .deleted = true, .first_cluster = 6, .data_length = 512}));
    vol.add_set(2, file_set(u"lost.txt", {.deleted = true, .first_cluster = 11, .data_length = 700}));
    readme = vol.add_set(3, file_set(u"readme.md", {.first_cluster = 12, .data_length = 9}));
    sub = vol.add_set(3, file_set(u"sub", {.directory = true, .first_cluster = 4}));
    vol.add_set(4, file_set(u"leaf.txt", {.first_cluster = 13, .data_length = 1}));
    vol.add_set(6, file_set(u"in_gone.txt", {}));
    vol.chain({4});
  }
  fx::ExFatScan scan() {
    const auto source = vol.source();
    auto result = fx::scan_exfat_vfs(source, vol.boot(), vol.prefix());
    EXPECT_THAT(result, Succeeds());
    return result.value_or(fx::ExFatScan{});
  }
  // The stream extension fields of the set at `set`.
  void set_first_cluster(std::uint64_t set, std::uint32_t cluster) {
    exfat_test::put_le(vol.bytes(), set + 52, cluster, 4);
  }
  void set_length(std::uint64_t set, std::uint64_t length) { exfat_test::put_le(vol.bytes(), set + 56, length, 8); }
  // Fills the rest of cluster `c`'s slots with vendor entries: no end-of-directory slot.
  void fill_up(std::uint32_t c) {
    const auto first_free = [&] {
      for (std::uint64_t at = vol.cluster_pos(c);; at += 32) {
        if (vol.bytes()[at] == 0) return at;
      }
    }();
    for (std::uint64_t at = first_free; at < vol.cluster_pos(c) + 512; at += 32) vol.bytes()[at] = 0xE0;
  }
  TestVolume vol{64};
  std::uint64_t hello = 0, docs = 0, gone = 0, readme = 0, sub = 0;
};

class Walk : public testing::Test, public WalkVolume {};

TEST_F(Walk, BreadthFirstWithParents) {
  const auto result = scan();
  const auto& entries = result.entries;
  EXPECT_EQ(names(entries), (std::vector<std::string>{"hello.txt", "docs", "gone", "lost.txt", "readme.md", "sub",
                                                      "leaf.txt", "in_gone.txt"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(entries[i].parent) << entries[i].name;
  EXPECT_EQ(entries[0].entry_offset, hello);
  EXPECT_EQ(entries[4].parent, docs);
  EXPECT_EQ(entries[4].entry_offset, readme);
  EXPECT_EQ(entries[5].parent, docs);
  EXPECT_EQ(entries[6].parent, sub);
  EXPECT_TRUE(entries[2].is_deleted && entries[2].is_directory);
  // The deleted directory's contents come after every live directory's, and
  // are deleted with it even where their own set still says in use.
  EXPECT_EQ(entries[7].parent, gone);
  EXPECT_TRUE(entries[7].is_deleted);
  EXPECT_TRUE(result.damaged.empty());
}

// Deleted directories are entered, as far as their clusters are still their
// own: not where a live directory took them over, nor where the bitmap gives
// them to another entry, nor twice when one names another's cluster.
TEST(WalkDeleted, DeletedDirectoriesAreEnteredWhereTheirClustersAreStillTheirs) {
  TestVolume vol(64);
  constexpr std::uint32_t kBitmap = 40;
  std::vector<std::uint8_t> bitmap_entry = slot(0x81);
  exfat_test::put_le(bitmap_entry, 20, kBitmap, 4);
  exfat_test::put_le(bitmap_entry, 24, 8, 8);
  vol.add_set(2, bitmap_entry);
  vol.chain({kBitmap});
  std::vector<std::uint8_t> bits(8, 0);
  for (const std::uint32_t c : {2u, 3u, 7u, kBitmap})
    bits[(c - 2) / 8] |= static_cast<std::uint8_t>(1U << ((c - 2) % 8));
  vol.put(vol.cluster_pos(kBitmap), bits);

  const auto dir = [](std::u16string name, bool deleted, std::uint32_t cluster, std::uint64_t length, bool run) {
    return file_set(
        name,
        {.directory = true, .deleted = deleted, .first_cluster = cluster, .data_length = length, .no_fat_chain = run});
  };
  const auto live = vol.add_set(2, dir(u"live", false, 3, 512, true));
  const auto old = vol.add_set(2, dir(u"old", true, 4, 1024, true));
  vol.add_set(2, dir(u"reused", true, 3, 512, true));       // a live directory's cluster now
  vol.add_set(2, dir(u"overwritten", true, 7, 512, true));  // in use by a file now
  vol.add_set(3, file_set(u"kept.txt", {.first_cluster = 20, .data_length = 1}));
  vol.add_set(4, file_set(u"a.txt", {.deleted = true, .first_cluster = 21, .data_length = 1}));
  const auto inner = vol.add_set(4, dir(u"inner", false, 6, 512, false));  // its set still in use; chain freed
  vol.add_set(4, std::vector<std::uint8_t>(512 - 2 * 96, 0x20));           // unused slots: no end of directory
  vol.add_set(5, file_set(u"b.txt", {.first_cluster = 22, .data_length = 1}));
  vol.add_set(5, dir(u"back", true, 4, 512, true));  // old's own cluster
  vol.add_set(6, file_set(u"c.txt", {.deleted = true, .first_cluster = 23, .data_length = 1}));
  vol.add_set(7, file_set(u"ghost.txt", {.first_cluster = 24, .data_length = 1}));

  const auto source = vol.source();
  const auto result = fx::scan_exfat_vfs(source, vol.boot(), 0);
  ASSERT_THAT(result, Succeeds());
  EXPECT_TRUE(result->damaged.empty());
  const auto& entries = result->entries;
  EXPECT_EQ(names(entries), (std::vector<std::string>{"live", "old", "reused", "overwritten", "kept.txt", "a.txt",
                                                      "inner", "b.txt", "back", "c.txt"}));
  const std::vector<std::optional<std::uint64_t>> parents{
      std::nullopt, std::nullopt, std::nullopt, std::nullopt, live, old, old, old, old, inner};
  for (std::size_t i = 0; i < entries.size() && i < parents.size(); ++i) {
    EXPECT_EQ(entries[i].parent, parents[i]) << entries[i].name;
    EXPECT_EQ(entries[i].is_deleted, entries[i].name != "live" && entries[i].name != "kept.txt") << entries[i].name;
  }
}

// Damaged directories: what is still listed, and each directory that was not
// listed whole named with the reason. No entry is ever listed twice.
TEST_F(Walk, DamagedDirectoriesAreNamed) {
  struct Case {
    std::string name;
    std::function<void(WalkVolume&)> mutate;
    std::vector<std::string> listed;
    std::function<std::vector<fx::DamagedDirectory>(const WalkVolume&)> damaged;
  };
  const std::vector<std::string> all{"hello.txt", "docs", "gone",     "lost.txt",
                                     "readme.md", "sub",  "leaf.txt", "in_gone.txt"};
  const std::vector<std::string> without_leaf{"hello.txt", "docs", "gone",       "lost.txt",
                                              "readme.md", "sub",  "in_gone.txt"};
  const std::vector<Case> cases{
      {"a run outside the heap",
       [](WalkVolume& w) { w.set_first_cluster(w.docs, 0x1000); },
       {"hello.txt", "docs", "gone", "lost.txt", "in_gone.txt"},
       [](const WalkVolume& w) {
         return std::vector<fx::DamagedDirectory>{{w.docs, "Invalid cluster: 4096 (the first cluster of the data)"}};
       }},
      {"a subdirectory naming its parent's cluster", [](WalkVolume& w) { w.set_first_cluster(w.sub, 3); }, without_leaf,
       [](const WalkVolume& w) {
         return std::vector<fx::DamagedDirectory>{{w.sub, "its first cluster 3 belongs to a directory listed before"}};
       }},
      {"a subdirectory naming the root's cluster", [](WalkVolume& w) { w.set_first_cluster(w.sub, 2); }, without_leaf,
       [](const WalkVolume& w) {
         return std::vector<fx::DamagedDirectory>{{w.sub, "its first cluster 2 belongs to a directory listed before"}};
       }},
      {"a sized chain ending early", [](WalkVolume& w) { w.set_length(w.sub, 1024); }, all,
       [](const WalkVolume& w) {
         return std::vector<fx::DamagedDirectory>{
             {w.sub,
              "the FAT chain from cluster 4 ends after 1 cluster (FAT entry of cluster 4: 0xffffffff), 2 needed"}};
       }},
      {"a sized chain running into another directory",
       [](WalkVolume& w) {
         w.set_length(w.sub, 1024);
         w.vol.set_fat(4, 3);
       },
       all,
       [](const WalkVolume& w) {
         return std::vector<fx::DamagedDirectory>{
             {w.sub,
              "the FAT chain from cluster 4 runs into cluster 3 of a directory listed before, after 1 cluster, "
              "2 needed"}};
       }},
      {"an unsized chain looping before its end",
       [](WalkVolume& w) {
         w.fill_up(4);
         w.vol.set_fat(4, 4);
       },
       all,
       [](const WalkVolume& w) {
         return std::vector<fx::DamagedDirectory>{
             {w.sub, "the FAT chain from cluster 4 loops back to cluster 4 after 1 cluster"}};
       }},
      {"an unsized chain looping after its end", [](WalkVolume& w) { w.vol.set_fat(4, 4); }, all,
       [](const WalkVolume&) { return std::vector<fx::DamagedDirectory>{}; }},
      {"a root chain looping after its end", [](WalkVolume& w) { w.vol.set_fat(2, 2); }, all,
       [](const WalkVolume&) { return std::vector<fx::DamagedDirectory>{}; }},
      {"a root chain freed in its middle",
       [](WalkVolume& w) {
         w.fill_up(2);
         w.vol.set_fat(2, 0);
       },
       all,
       [](const WalkVolume&) {
         return std::vector<fx::DamagedDirectory>{
             {std::nullopt, "the FAT chain from cluster 2 ends after 1 cluster (FAT entry of cluster 2: 0x00000000)"}};
       }},
      {"a root cluster outside the heap",
       [](WalkVolume& w) { exfat_test::put_le(w.vol.bytes(), 96, 0, 4); },
       {},
       [](const WalkVolume&) {
         return std::vector<fx::DamagedDirectory>{{std::nullopt, "cluster 0 lies outside the cluster heap"}};
       }},
  };
  for (const auto& c : cases) {
    WalkVolume w;
    c.mutate(w);
    const auto result = w.scan();
    EXPECT_EQ(names(result.entries), c.listed) << c.name;
    EXPECT_EQ(result.damaged, c.damaged(w)) << c.name;
  }
}

TEST_F(Walk, RootThatCannotBeReadFailsTheScan) {
  exfat_test::put_le(vol.bytes(), 80, 0x00FFFFFF, 4);  // the FAT far past the source
  const auto source = vol.source();
  const auto entries = fx::scan_exfat_vfs(source, vol.boot(), 0);
  EXPECT_THAT(entries,
              FailsWith(fmt::format(
                  "Read error: read range is outside source: offset={}, length=4, size={} (FAT entry of cluster 2)",
                  0x00FFFFFFull * 512 + 8, source.size())));
}

TEST(WalkLoops, RootLoopingOnItselfWithEntriesBackToIt) {
  // The root's chain names its own cluster, its one cluster has no end slot,
  // and two directories name the root's cluster as theirs: each cluster is
  // read once, each entry listed once, and all three directories are named.
  TestVolume vol(64);
  vol.set_fat(2, 2);
  const auto file = vol.add_set(2, file_set(u"kept.txt", {.first_cluster = 9, .data_length = 3}));
  const auto back1 = vol.add_set(2, file_set(u"back1", {.directory = true, .first_cluster = 2}));
  const auto back2 = vol.add_set(2, file_set(u"back2", {.directory = true, .first_cluster = 2, .data_length = 4096}));
  std::vector<std::uint8_t> rest(512 - 3 * 96, 0);
  for (std::size_t at = 0; at < rest.size(); at += 32) rest[at] = 0xE0;
  vol.add_set(2, rest);
  const auto source = vol.source();
  const auto result = fx::scan_exfat_vfs(source, vol.boot(), 0);
  ASSERT_THAT(result, Succeeds());
  EXPECT_EQ(names(result->entries), (std::vector<std::string>{"kept.txt", "back1", "back2"}));
  EXPECT_EQ(result->entries[0].entry_offset, file);
  EXPECT_EQ(result->damaged, (std::vector<fx::DamagedDirectory>{
                                 {std::nullopt, "the FAT chain from cluster 2 loops back to cluster 2 after 1 cluster"},
                                 {back1, "its first cluster 2 belongs to a directory listed before"},
                                 {back2, "its first cluster 2 belongs to a directory listed before"}}));
}

// Two deleted directories side by side, the first of two clusters with its
// chain freed: the free cluster after its first is its sibling's start, and
// stays the sibling's.
TEST(WalkDeleted, AFreedChainDoesNotTakeASiblingsStart) {
  TestVolume vol(64);
  const auto a =
      vol.add_set(2, file_set(u"a", {.directory = true, .deleted = true, .first_cluster = 10, .data_length = 1024}));
  const auto b =
      vol.add_set(2, file_set(u"b", {.directory = true, .deleted = true, .first_cluster = 11, .data_length = 512}));
  vol.add_set(10, file_set(u"in_a.txt", {.deleted = true, .first_cluster = 20, .data_length = 1}));
  vol.add_set(10, std::vector<std::uint8_t>(512 - 96, 0x20));  // no end of directory in a's first cluster
  vol.add_set(11, file_set(u"in_b.txt", {.deleted = true, .first_cluster = 21, .data_length = 1}));
  const auto source = vol.source();
  const auto result = fx::scan_exfat_vfs(source, vol.boot(), 0);
  ASSERT_THAT(result, Succeeds());
  ASSERT_EQ(names(result->entries), (std::vector<std::string>{"a", "b", "in_a.txt", "in_b.txt"}));
  EXPECT_EQ(result->entries[2].parent, a);
  EXPECT_EQ(result->entries[3].parent, b);
}

TEST(WalkLoops, AsManyDirectoriesAsTheVolumeHolds) {
  // 10 directories of 110 subdirectories each, every subdirectory holding one
  // file: 1,110 directories, all listed.
  TestVolume vol(2048);
  vol.chain({2, 3});
  std::uint32_t next = 4;
  std::vector<std::uint32_t> tops;
  for (int t = 0; t < 10; ++t) {
    const std::uint32_t top = next;
    next += 21;  // 110 sets of 96 bytes in a run of 21 clusters
    const auto name = fmt::format("d{}", t);
    vol.add_set(2, file_set(std::u16string(name.begin(), name.end()),
                            {.directory = true, .first_cluster = top, .data_length = 21 * 512, .no_fat_chain = true}));
    tops.push_back(top);
  }
  std::size_t files = 0;
  for (const std::uint32_t top : tops) {
    for (int s = 0; s < 110; ++s) {
      const std::uint32_t own = next++;
      const auto name = fmt::format("s{:03}", s);
      vol.add_set(top, file_set(std::u16string(name.begin(), name.end()),
                                {.directory = true, .first_cluster = own, .data_length = 512, .no_fat_chain = true}));
      const auto file = fmt::format("f{}_{}.txt", top, s);
      vol.add_set(own, file_set(std::u16string(file.begin(), file.end()), {.first_cluster = 2000, .data_length = 1}));
      ++files;
    }
  }
  ASSERT_LT(next, 2000u);
  const auto source = vol.source();
  const auto result = fx::scan_exfat_vfs(source, vol.boot(), 0);
  ASSERT_THAT(result, Succeeds());
  EXPECT_TRUE(result->damaged.empty());
  const auto& entries = result->entries;
  EXPECT_EQ(entries.size(), 10 + 2 * files);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.is_directory; }), 1110);
  const std::string last = fmt::format("f{}_109.txt", tops.back());
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == last; }), 1);
}

TEST_F(Walk, FragmentedDirectoryKeepsTruePositions) {
  // The root grows into cluster 9 after cluster 2; its sets there are placed
  // where they really are, not as if cluster 3 followed.
  std::vector<std::uint8_t> fill(512 - 32 - 4 * 96, 0x20);  // unused vendor slots to the cluster's end
  for (std::size_t at = 0; at < fill.size(); at += 32) fill[at] = 0xE0;
  vol.add_set(2, fill);
  vol.chain({2, 9});
  const auto far = vol.add_set(9, file_set(u"far.txt", {.first_cluster = 20, .data_length = 1}));
  const auto entries = scan().entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "far.txt"; });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->entry_offset, far);
  EXPECT_EQ(far, vol.cluster_pos(9));
  EXPECT_FALSE(it->parent);
}

TEST(ListDirectory, UnsizedDirectories) {
  TestVolume vol(2048);
  // Contiguous without a data length: read until the cluster holding the end
  // marker; 1,000 clusters at most.
  for (std::uint32_t c = 100; c < 103; ++c) vol.add_set(c, std::vector<std::uint8_t>(512, 0xE0));
  vol.add_set(103, file_set(u"in_fourth", {}));
  vol.add_set(104, file_set(u"past_the_end_marker", {}));
  const auto source = vol.source();
  const auto boot = vol.boot();
  EXPECT_EQ(names(fx::list_directory(source, boot, 0, 100, 0, true)->entries), (std::vector<std::string>{"in_fourth"}));

  for (std::uint32_t c = 200; c < 1199; ++c) vol.add_set(c, std::vector<std::uint8_t>(512, 0xE0));
  vol.add_set(1199, file_set(u"last_of_thousand", {}));
  vol.add_set(1199, std::vector<std::uint8_t>(512 - 128, 0xE0));
  vol.add_set(1200, file_set(u"beyond", {}));
  const auto full = vol.source();
  EXPECT_EQ(names(fx::list_directory(full, boot, 0, 200, 0, true)->entries),
            (std::vector<std::string>{"last_of_thousand"}));

  // Near the top of the cluster numbers the run stops at the last cluster.
  EXPECT_TRUE(fx::list_directory(full, boot, 0, 2049, 0, true)->entries.empty());
  const auto outside = fx::list_directory(full, boot, 0, 0xFFFFFFFF, 0, true);
  EXPECT_TRUE(outside->entries.empty());
  EXPECT_EQ(outside->damage, "cluster 4294967295 lies outside the cluster heap");
}

TEST(ListDirectory, LoopingChainIsReadOnce) {
  // A chain that loops and has no end marker, on a volume whose cluster count
  // would let it run far: its one cluster is read once, and the loop named.
  TestVolume vol(200'000);
  vol.bytes().resize(vol.cluster_pos(2) + 64 * 512);
  vol.set_fat(2, 2);
  vol.add_set(2, file_set(u"a", {}));
  vol.add_set(2, std::vector<std::uint8_t>(512 - 96, 0xE0));
  const auto source = vol.source();
  const auto listing = fx::list_directory(source, vol.boot(), 0, 2, 0, false);
  ASSERT_THAT(listing, Succeeds());
  EXPECT_EQ(names(listing->entries), (std::vector<std::string>{"a"}));
  EXPECT_EQ(listing->damage, "the FAT chain from cluster 2 loops back to cluster 2 after 1 cluster");
}

}  // namespace
