/*
 * Checks how exFAT directory entries become a VfsTree, with each entry's position serving as its
 * id. The tests build entries by hand, convert them with tree_from_exfat_entries and compare the
 * whole tree as lines of text. One covers an intact volume, the other broken parent links,
 * repeated positions and an empty list.
 */
#include "data_recovery/vfs/exfat_adapter.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace dv = data_recovery::vfs;
namespace fx = data_recovery::fs_exfat;

namespace {

fx::ExFatEntry entry(std::uint64_t offset, std::optional<std::uint64_t> parent, std::string name, bool dir,
                     bool deleted = false, std::uint64_t length = 0) {
  fx::ExFatEntry e;
  e.entry_offset = offset;
  e.parent = parent;
  e.name = std::move(name);
  e.is_directory = dir;
  e.is_deleted = deleted;
  e.data_length = length;
  // Derived from the offset so that the origin check can work it out again: 36960 / 32 = 1155.
  e.first_cluster = static_cast<std::uint32_t>(offset / 32);
  e.created = 1;
  e.modified = 2;
  e.accessed = 3;
  return e;
}

std::vector<std::string> listing(const dv::VfsTree& tree) {
  std::vector<std::string> out;
  for (const auto& [id, path] : tree.flattened()) {
    // The id comes from this same tree's listing, so the lookup finds an entry.
    const auto* e = tree.entry(id);
    out.push_back(fmt::format("{} {} {} {} {}", path, dv::kind_name(e->kind), dv::status_name(e->status),
                              e->size ? std::to_string(*e->size) : "-", id));
  }
  return out;
}

TEST(ExFatAdapter, RootEntriesAreTopLevel) {
  // As the walk gives them: root entries without a parent, then each directory's
  // entries under that directory's own position.
  const std::vector<fx::ExFatEntry> entries{
      entry(28768, std::nullopt, "hello.txt", false, false, 14), entry(28960, std::nullopt, "docs", true, false, 4096),
      entry(29952, std::nullopt, "old_dir", true, true, 4096),   entry(36960, 28960, "readme.md", false, false, 55),
      entry(37056, 28960, "deleted_note.txt", false, true, 27),  entry(28864, std::nullopt, "empty.txt", false)};
  const auto tree = dv::tree_from_exfat_entries(entries);
  // Siblings come out by name, not in input order, and a directory's children follow it directly.
  // The 4096 given for each directory shows as "-", while the empty file shows 0.
  EXPECT_EQ(listing(tree), (std::vector<std::string>{
                               "/docs Directory Allocated - 28960", "/docs/deleted_note.txt File Deleted 27 37056",
                               "/docs/readme.md File Allocated 55 36960", "/empty.txt File Allocated 0 28864",
                               "/hello.txt File Allocated 14 28768", "/old_dir Directory Deleted - 29952"}));
  EXPECT_TRUE(tree.orphans().empty());
  const auto* readme = tree.entry(36960);
  ASSERT_NE(readme, nullptr);
  EXPECT_EQ(readme->origin, (dv::VfsOrigin{dv::origin::ExFat{36960, 36960 / 32}}));
  EXPECT_EQ(readme->created, 1u);
  EXPECT_EQ(readme->modified, 2u);
  EXPECT_EQ(readme->accessed, 3u);
  EXPECT_FALSE(readme->changed);
}

TEST(ExFatAdapter, DamagedLinks) {
  // A parent that is no entry's position is an orphan; a repeated position (a
  // directory listed twice through a cycle) keeps the later entry.
  const std::vector<fx::ExFatEntry> entries{entry(100, std::nullopt, "a", true), entry(200, 100, "first", false),
                                            entry(200, 100, "second", false),
                                            entry(300, 999, "lost", false, true, 4096)};
  // Both entries at 200 share an id, so the build keeps only "second". No entry has id 999, so
  // "lost" is listed under $ORPHANS, after everything that hangs from a root.
  EXPECT_EQ(listing(dv::tree_from_exfat_entries(entries)),
            (std::vector<std::string>{"/a Directory Allocated - 100", "/a/second File Allocated 0 200",
                                      "/$ORPHANS/lost File Deleted 4096 300"}));
  EXPECT_TRUE(dv::tree_from_exfat_entries({}).flattened().empty());
}

}  // namespace
