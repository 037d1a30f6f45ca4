#include <gtest/gtest.h>

#include <algorithm>

#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/fs_exfat/directory_walk.hpp"
#include "test_volume.hpp"

// Entry sets are described with designated initializers naming only what matters.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fx = data_recovery::fs_exfat;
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
  const fx::ExFatEntry expected_dir{1064, std::nullopt, "docs", 9, 4096, true, false, true,
                                    0x11111111, 0x22222222, 0x33333333};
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
      {u"r\u00e9sum\u00e9 \u8cc7\u6599\u593e", std::nullopt, "r\xC3\xA9sum\xC3\xA9 \xE8\xB3\x87\xE6\x96\x99\xE5\xA4\xBE"},
      {u"\U0001F600 smile", std::nullopt, "\xF0\x9F\x98\x80 smile"},
      {u"a\xD800z\xDC00", std::nullopt, "a\xEF\xBF\xBDz\xEF\xBF\xBD"},  // unpaired surrogates
      {std::u16string(u"ab\0\0cd", 6), std::nullopt, "abcd"},            // zero units dropped, not a terminator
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
  EXPECT_EQ(fx::parse_directory_entries(concat({slot(0x81), file_set(u"a", {})}),
                                        std::numeric_limits<std::uint64_t>::max())
                .size(),
            0u);
}

// A volume of 512-byte clusters: root (cluster 2) holds hello.txt, docs/ (3),
// a deleted directory gone/ (6) and a deleted file; docs holds readme.md and
// sub/ (4, FAT-chained, no data length), which holds leaf.txt.
class Walk : public testing::Test {
 protected:
  Walk() {
    vol.add_set(2, slot(0x81));  // allocation bitmap entry
    hello = vol.add_set(2, file_set(u"hello.txt", {.first_cluster = 10, .data_length = 5, .no_fat_chain = true}));
    docs = vol.add_set(2, file_set(u"docs", {.directory = true, .first_cluster = 3, .data_length = 512, .no_fat_chain = true}));
    gone = vol.add_set(2, file_set(u"gone", {.directory = true, .deleted = true, .first_cluster = 6, .data_length = 512}));
    vol.add_set(2, file_set(u"lost.txt", {.deleted = true, .first_cluster = 11, .data_length = 700}));
    readme = vol.add_set(3, file_set(u"readme.md", {.first_cluster = 12, .data_length = 9}));
    sub = vol.add_set(3, file_set(u"sub", {.directory = true, .first_cluster = 4}));
    vol.add_set(4, file_set(u"leaf.txt", {.first_cluster = 13, .data_length = 1}));
    vol.add_set(6, file_set(u"never_read.txt", {}));
    vol.chain({4});
  }
  std::vector<fx::ExFatEntry> scan() {
    const auto source = vol.source();
    auto entries = fx::scan_exfat_vfs(source, vol.boot(), vol.prefix());
    EXPECT_TRUE(entries) << entries.error().display();
    return entries.value_or(std::vector<fx::ExFatEntry>{});
  }
  TestVolume vol{64};
  std::uint64_t hello = 0, docs = 0, gone = 0, readme = 0, sub = 0;
};

TEST_F(Walk, BreadthFirstWithParents) {
  const auto entries = scan();
  EXPECT_EQ(names(entries),
            (std::vector<std::string>{"hello.txt", "docs", "gone", "lost.txt", "readme.md", "sub", "leaf.txt"}));
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(entries[i].parent) << entries[i].name;
  EXPECT_EQ(entries[0].entry_offset, hello);
  EXPECT_EQ(entries[4].parent, docs);
  EXPECT_EQ(entries[4].entry_offset, readme);
  EXPECT_EQ(entries[5].parent, docs);
  EXPECT_EQ(entries[6].parent, sub);
  EXPECT_TRUE(entries[2].is_deleted && entries[2].is_directory);
}

TEST_F(Walk, UnreadableSubdirectoryIsSkipped) {
  // docs claims a run past the heap; sub is no longer reachable, the rest stays.
  vol.put(docs + 32 + 20, std::vector<std::uint8_t>{0x00, 0x10, 0, 0});
  EXPECT_EQ(names(scan()), (std::vector<std::string>{"hello.txt", "docs", "gone", "lost.txt"}));
}

TEST_F(Walk, RootThatCannotBeReadFailsTheScan) {
  exfat_test::put_le(vol.bytes(), 80, 0x00FFFFFF, 4);  // the FAT far past the source
  const auto source = vol.source();
  const auto entries = fx::scan_exfat_vfs(source, vol.boot(), 0);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().display(),
            fmt::format("Read error: read range is outside source: offset={}, length=4, size={}",
                        0x00FFFFFFull * 512 + 8, source.size()));
}

TEST_F(Walk, DirectoryCycleEndsAtTheDirectoryLimit) {
  // sub names docs' cluster as its own: every visit of it finds readme.md and
  // sub again.
  vol.put(sub + 32 + 20, std::vector<std::uint8_t>{3, 0, 0, 0});
  const auto entries = scan();
  EXPECT_EQ(entries.size(), 4 + 2 * fx::kMaxDirectoriesVisited);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "readme.md"; }),
            static_cast<std::ptrdiff_t>(fx::kMaxDirectoriesVisited));
}

TEST_F(Walk, FragmentedDirectoryKeepsTruePositions) {
  // The root grows into cluster 9 after cluster 2; its sets there are placed
  // where they really are, not as if cluster 3 followed.
  std::vector<std::uint8_t> fill(512 - 32 - 4 * 96, 0x20);  // unused vendor slots to the cluster's end
  for (std::size_t at = 0; at < fill.size(); at += 32) fill[at] = 0xE0;
  vol.add_set(2, fill);
  vol.chain({2, 9});
  const auto far = vol.add_set(9, file_set(u"far.txt", {.first_cluster = 20, .data_length = 1}));
  const auto entries = scan();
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
  EXPECT_EQ(names(*fx::list_directory(source, boot, 0, 100, 0, true)), (std::vector<std::string>{"in_fourth"}));

  for (std::uint32_t c = 200; c < 1199; ++c) vol.add_set(c, std::vector<std::uint8_t>(512, 0xE0));
  vol.add_set(1199, file_set(u"last_of_thousand", {}));
  vol.add_set(1199, std::vector<std::uint8_t>(512 - 128, 0xE0));
  vol.add_set(1200, file_set(u"beyond", {}));
  const auto full = vol.source();
  EXPECT_EQ(names(*fx::list_directory(full, boot, 0, 200, 0, true)), (std::vector<std::string>{"last_of_thousand"}));

  // Near the top of the cluster numbers the run stops at the last cluster.
  EXPECT_TRUE(fx::list_directory(full, boot, 0, 2049, 0, true)->empty());
  EXPECT_TRUE(fx::list_directory(full, boot, 0, 0xFFFFFFFF, 0, true)->empty());
}

TEST(ListDirectory, LoopingRootChainStopsAtTheSourceSize) {
  // A root chain that loops, no end marker, and a cluster count that lets the
  // chain run to 100,000: gathering stops once the bytes would pass what the
  // source holds from the heap on.
  TestVolume vol(200'000);
  vol.bytes().resize(vol.cluster_pos(2) + 64 * 512);
  vol.set_fat(2, 2);
  vol.add_set(2, file_set(u"a", {}));
  vol.add_set(2, std::vector<std::uint8_t>(512 - 96, 0xE0));
  const auto source = vol.source();
  const auto entries = fx::list_directory(source, vol.boot(), 0, 2, 0, false);
  ASSERT_TRUE(entries) << entries.error().display();
  EXPECT_EQ(entries->size(), 64u);
  for (const auto& e : *entries) EXPECT_EQ(e.entry_offset, vol.cluster_pos(2));
}

}  // namespace
