/*
 * Checks how a list of APFS entries becomes a VfsTree. A small builder makes the records,
 * tree_from_apfs_entries turns each list into a tree, and the tests read it back through entry,
 * roots, orphans and path_for. The first test covers fields and parent links, the second repeated
 * ids and an empty list.
 */
#include "data_recovery/vfs/apfs_adapter.hpp"

#include <gtest/gtest.h>

namespace dv = data_recovery::vfs;
namespace fa = data_recovery::fs_apfs;

namespace {

fa::ApfsEntry apfs(std::string name, std::uint64_t id, std::uint64_t parent, bool dir, std::uint64_t size = 0) {
  // The aggregate takes the size before the ids; the helper puts it last so that callers can leave
  // it out.
  return fa::ApfsEntry{std::move(name), size, id, parent, fa::ApfsEntryStatus::Allocated, dir};
}

TEST(TreeFromApfsEntries, MapsEachField) {
  const std::vector<fa::ApfsEntry> entries{apfs("docs", 16, 1, true, 99), apfs("a.txt", 20, 16, false, 5),
                                           apfs("zero", 21, 0, false), apfs("self", 22, 22, false, 7),
                                           apfs("lost", 23, 500, false, 3)};
  const auto tree = dv::tree_from_apfs_entries(entries);

  const dv::VfsEntry* docs = tree.entry(16);
  ASSERT_NE(docs, nullptr);
  EXPECT_EQ(docs->kind, dv::VfsEntryKind::Directory);
  EXPECT_EQ(docs->size, std::nullopt);  // a directory shows no size, whatever its record says
  EXPECT_EQ(docs->status, dv::VfsEntryStatus::Allocated);
  EXPECT_EQ(docs->origin, dv::VfsOrigin(dv::origin::Apfs{16}));
  EXPECT_FALSE(docs->created || docs->modified || docs->changed || docs->accessed);

  const dv::VfsEntry* file = tree.entry(20);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->kind, dv::VfsEntryKind::File);
  EXPECT_EQ(file->size, 5u);
  EXPECT_EQ(file->parent, 16u);

  // Parents 0 and 1 and a parent equal to the entry's own id make it top-level;
  // a parent that is not in the list makes it an orphan.
  EXPECT_EQ(tree.roots(), (std::vector<dv::VfsNodeId>{16, 22, 21}));
  // VfsTree::build files an entry that names itself as parent with the orphans, so the parent has
  // to be cleared before the build for 22 to be a root.
  EXPECT_EQ(tree.entry(22)->parent, std::nullopt);
  EXPECT_EQ(tree.orphans(), (std::vector<dv::VfsNodeId>{23}));
  EXPECT_EQ(tree.path_for(20), "/docs/a.txt");
  EXPECT_EQ(tree.path_for(23), "/$ORPHANS/lost");
}

TEST(TreeFromApfsEntries, LaterEntryWithSameIdWins) {
  const std::vector<fa::ApfsEntry> entries{apfs("first", 16, 1, false, 1), apfs("second", 16, 1, false, 2)};
  const auto tree = dv::tree_from_apfs_entries(entries);
  ASSERT_EQ(tree.entries().size(), 1u);
  EXPECT_EQ(tree.entry(16)->name, "second");
  EXPECT_TRUE(dv::tree_from_apfs_entries({}).flattened().empty());
}

}  // namespace
