#include "data_recovery/vfs/vfs_tree.hpp"

#include <gtest/gtest.h>

namespace dv = data_recovery::vfs;

namespace {

dv::VfsEntry make(dv::VfsNodeId id, std::optional<dv::VfsNodeId> parent, std::string name,
                  dv::VfsEntryKind kind = dv::VfsEntryKind::File) {
  dv::VfsEntry e;
  e.id = id;
  e.parent = parent;
  e.name = std::move(name);
  e.kind = kind;
  e.origin = dv::origin::Apfs{id};
  return e;
}

std::vector<std::string> paths(const dv::VfsTree& tree) {
  std::vector<std::string> out;
  for (auto& [id, path] : tree.flattened()) out.push_back(path + "#" + std::to_string(id));
  return out;
}

TEST(VfsTree, SiblingOrderFoldsAsciiThenId) {
  auto tree = dv::VfsTree::build({make(1, std::nullopt, "root", dv::VfsEntryKind::Directory), make(7, 1, "b"),
                                  make(9, 1, "A"), make(3, 1, "a"), make(4, 1, "Zeta"), make(5, 1, "alpha"),
                                  make(6, 1, "\xC3\xA9t\xC3\xA9"), make(8, 1, "~")});
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"/root#1", "/root/a#3", "/root/A#9", "/root/alpha#5", "/root/b#7",
                                                   "/root/Zeta#4", "/root/~#8", "/root/\xC3\xA9t\xC3\xA9#6"}));
}

TEST(VfsTree, LaterDuplicateReplacesEarlier) {
  auto tree = dv::VfsTree::build({make(1, std::nullopt, "first"), make(1, std::nullopt, "second")});
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"/second#1"}));
  EXPECT_TRUE(dv::VfsTree::build({}).flattened().empty());
}

TEST(VfsTree, OrphansAndCycles) {
  auto tree = dv::VfsTree::build({make(10, 99, "lost.txt"), make(11, 10, "child"), make(12, 12, "self"),
                                  make(13, 14, "x"), make(14, 13, "y"), make(1, std::nullopt, "")});
  EXPECT_EQ(tree.orphans(), (std::vector<dv::VfsNodeId>{10, 12}));
  EXPECT_EQ(tree.roots(), (std::vector<dv::VfsNodeId>{1}));
  EXPECT_EQ(tree.path_for(11), "/$ORPHANS/lost.txt/child");
  EXPECT_FALSE(tree.path_for(12));
  EXPECT_FALSE(tree.path_for(13));
  EXPECT_FALSE(tree.path_for(1234));
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"/#1", "/$ORPHANS/lost.txt#10"}));
}

TEST(VfsTree, DeepChainListsParentFirst) {
  std::vector<dv::VfsEntry> entries{make(0, std::nullopt, "d0")};
  for (dv::VfsNodeId i = 1; i < 20000; ++i) entries.push_back(make(i, i - 1, "d"));
  auto tree = dv::VfsTree::build(std::move(entries));
  const auto flat = tree.flattened();
  ASSERT_EQ(flat.size(), 20000u);
  for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(flat[i].first, i);
  EXPECT_EQ(flat.back().second, *tree.path_for(19999));
}

TEST(VfsTree, EmptyNameComponents) {
  auto tree = dv::VfsTree::build({make(1, std::nullopt, ""), make(2, 1, "x"), make(3, 1, "a/b")});
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"/#1", "//a/b#3", "//x#2"}));
}

}  // namespace
