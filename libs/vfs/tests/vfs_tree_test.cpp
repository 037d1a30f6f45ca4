/*
 * Checks how `VfsTree::build` sorts a flat list of entries into roots, children and orphans, and
 * how the tree then lists, names and orders them. Most tests build small lists with `make`, then
 * compare `paths`, `path_for`, `walk` or the id lists with values written out by hand. The last
 * test feeds random lists both to the tree and to `ReferenceTree`, a slow map-based build, and
 * requires equal results from the two. Ordering is tested directly through `entry_order_less`,
 * which the reference build also uses for its sorts.
 */
#include "data_recovery/vfs/vfs_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace dv = data_recovery::vfs;

namespace {

// Status and size keep their defaults; a test that needs another status sets it on the returned
// entry before the build.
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

// Joins path and id as "path#id" in listing order, so one vector comparison checks order, path and
// identity together. The id tells apart entries whose names differ only in case, or not at all.
std::vector<std::string> paths(const dv::VfsTree& tree) {
  std::vector<std::string> out;
  for (auto& [id, path] : tree.flattened()) out.push_back(path + "#" + std::to_string(id));
  return out;
}

TEST(VfsTree, SiblingOrderFoldsAsciiThenId) {
  // Ids and names are given out of order, so input order cannot produce the expected listing by
  // chance. "a" (3) and "A" (9) fold to the same name and the lower id goes first; "~" (0x7e)
  // follows "Zeta" because 'Z' folds to 'z' (0x7a); the name starting with byte 0xC3 comes last.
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
  // Id 99 is absent, 12 is its own parent, and 13 and 14 are each other's parent. Entry 11 has a
  // present parent, so it is no orphan itself although its path runs through one.
  auto tree = dv::VfsTree::build({make(10, 99, "lost.txt"), make(11, 10, "child"), make(12, 12, "self"),
                                  make(13, 14, "x"), make(14, 13, "y"), make(1, std::nullopt, "")});
  // A missing parent, the entry itself as parent, and a cycle of two: all
  // orphans, each listed with what hangs below it.
  EXPECT_EQ(tree.orphans(), (std::vector<dv::VfsNodeId>{10, 12, 13, 14}));
  EXPECT_EQ(tree.roots(), (std::vector<dv::VfsNodeId>{1}));
  EXPECT_EQ(tree.path_for(11), "/$ORPHANS/lost.txt/child");
  EXPECT_EQ(tree.path_for(12), "/$ORPHANS/self");
  // The parent 14 exists, but a cycle member's path starts at the orphan prefix instead of going
  // through "y", so building the path ends.
  EXPECT_EQ(tree.path_for(13), "/$ORPHANS/x");
  EXPECT_FALSE(tree.path_for(1234));
  // Roots with their subtrees come first, then the orphans with theirs. The root with the empty
  // name is listed as "/".
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"/#1", "/$ORPHANS/lost.txt#10", "/$ORPHANS/lost.txt/child#11",
                                                   "/$ORPHANS/self#12", "/$ORPHANS/x#13", "/$ORPHANS/y#14"}));
}

TEST(VfsTree, DeepChainListsParentFirst) {
  std::vector<dv::VfsEntry> entries{make(0, std::nullopt, "d0")};
  // Each entry hangs below the one before it, which gives 20000 levels. A build or walk that
  // recursed once per level would need that many stack frames.
  for (dv::VfsNodeId i = 1; i < 20000; ++i) entries.push_back(make(i, i - 1, "d"));
  auto tree = dv::VfsTree::build(std::move(entries));
  const auto flat = tree.flattened();
  ASSERT_EQ(flat.size(), 20000u);
  // An id equals its depth here, so finding id i at position i proves that each parent precedes
  // its child.
  for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(flat[i].first, i);
  EXPECT_EQ(flat.back().second, *tree.path_for(19999));
}

TEST(VfsTree, ListedPathBytesSumTheListedPaths) {
  std::vector<dv::VfsEntry> chain{make(0, std::nullopt, "top")};
  // Every third name is empty and adds just its slash. The first paths are "/top" (4 bytes),
  // "/top/name" (9), "/top/name/name" (14) and "/top/name/name/" (15).
  for (dv::VfsNodeId i = 1; i < 300; ++i) chain.push_back(make(i, i - 1, i % 3 == 0 ? "" : "name"));
  const std::vector<std::vector<dv::VfsEntry>> trees{
      {},
      chain,
      // Roots, orphans, a self-parent, a cycle with an entry below it, an empty name.
      {make(1, std::nullopt, "r"), make(2, 1, "c"), make(3, 2, "g"), make(4, 99, "o"), make(5, 5, "self"),
       make(6, 7, "x"), make(7, 6, "y"), make(8, 4, "under-orphan"), make(9, 6, ""), make(10, std::nullopt, "")},
  };
  for (const auto& entries : trees) {
    const auto tree = dv::VfsTree::build(entries);
    std::size_t sum = 0;
    // Sums the path text alone, with no separator or terminator between entries;
    // `listed_path_bytes` must give the same number without counting either.
    for (const auto& [id, path] : tree.flattened()) sum += path.size();
    EXPECT_EQ(tree.listed_path_bytes(), sum) << entries.size() << " entries";
  }
}

TEST(VfsTree, EmptyNameComponents) {
  // An empty component still contributes its slash, so children of the unnamed root start with
  // "//". A slash inside a name is kept as it is: "a/b" is one entry, not two levels.
  auto tree = dv::VfsTree::build({make(1, std::nullopt, ""), make(2, 1, "x"), make(3, 1, "a/b")});
  EXPECT_EQ(paths(tree), (std::vector<std::string>{"/#1", "//a/b#3", "//x#2"}));
}

TEST(VfsTree, EveryIdSitsInExactlyOnePlace) {
  // Covers each kind of placement in one list: root, child, grandchild, absent parent,
  // self-parent, a cycle of two, a child of an orphan, and id 2 given twice.
  auto tree = dv::VfsTree::build({make(1, std::nullopt, "r"), make(2, 1, "c"), make(3, 2, "g"), make(4, 99, "o"),
                                  make(5, 5, "self"), make(6, 7, "x"), make(7, 6, "y"), make(8, 4, "under-orphan"),
                                  make(2, 1, "c2")});
  std::map<dv::VfsNodeId, int> seen;
  for (auto id : tree.roots()) ++seen[id];
  for (auto id : tree.orphans()) ++seen[id];
  for (const auto& [parent, list] : tree.children()) {
    EXPECT_TRUE(tree.entries().contains(parent));
    EXPECT_FALSE(list.empty());
    for (auto id : list) ++seen[id];
  }
  // Equal sizes together with a count of one per id mean that roots, orphans and child lists split
  // the entries with no gap and no overlap.
  ASSERT_EQ(seen.size(), tree.entries().size());
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  ASSERT_NE(tree.children().get(4), nullptr);
  EXPECT_EQ(*tree.children().get(4), (std::vector<dv::VfsNodeId>{8}));
  // Every entry is listed once: an orphan with its child, the cycle's
  // entries as orphans.
  EXPECT_EQ(tree.path_for(8), "/$ORPHANS/o/under-orphan");
  EXPECT_EQ(paths(tree),
            (std::vector<std::string>{"/r#1", "/r/c2#2", "/r/c2/g#3", "/$ORPHANS/o#4", "/$ORPHANS/o/under-orphan#8",
                                      "/$ORPHANS/self#5", "/$ORPHANS/x#6", "/$ORPHANS/y#7"}));
}

TEST(VfsTree, WalkListsASubtreeAndCutsCycles) {
  auto tree = dv::VfsTree::build({make(1, std::nullopt, "r"), make(2, 1, "b"), make(3, 1, "a"), make(4, 3, "z"),
                                  make(6, 7, "x"), make(7, 6, "y"), make(8, 7, "below-cycle")});
  std::vector<std::pair<dv::VfsNodeId, std::string>> out;
  // A walk reports full paths from the root, not paths relative to the starting entry.
  tree.walk(3, out);
  EXPECT_EQ(out, (std::vector<std::pair<dv::VfsNodeId, std::string>>{{3, "/r/a"}, {4, "/r/a/z"}}));
  out.clear();
  tree.walk(42, out);  // unknown id: nothing
  EXPECT_TRUE(out.empty());
  // On a cycle: the entries are orphans, what hangs below them follows, and
  // the walk ends.
  tree.walk(7, out);
  EXPECT_EQ(out,
            (std::vector<std::pair<dv::VfsNodeId, std::string>>{{7, "/$ORPHANS/y"}, {8, "/$ORPHANS/y/below-cycle"}}));
  EXPECT_EQ(tree.orphans(), (std::vector<dv::VfsNodeId>{6, 7}));
  EXPECT_EQ(tree.entry(5), nullptr);
}

TEST(VfsTree, BuildKeepsTheAdaptersStatus) {
  // Placement and status are independent: entry 10 lands among the orphans but stays Deleted,
  // while 11 is a root although its status says Orphan.
  auto orphan = make(10, 99, "lost.txt");
  orphan.status = dv::VfsEntryStatus::Deleted;
  auto marked = make(11, std::nullopt, "marked");
  marked.status = dv::VfsEntryStatus::Orphan;
  auto tree = dv::VfsTree::build({orphan, marked});
  EXPECT_EQ(tree.entry(10)->status, dv::VfsEntryStatus::Deleted);
  EXPECT_EQ(tree.entry(11)->status, dv::VfsEntryStatus::Orphan);
  EXPECT_EQ(tree.roots(), (std::vector<dv::VfsNodeId>{11}));
  EXPECT_EQ(tree.orphans(), (std::vector<dv::VfsNodeId>{10}));
}

TEST(VfsTree, OrderComparesBytesUnsignedAndPrefixesFirst) {
  const auto less = [](std::string a, dv::VfsNodeId ia, std::string b, dv::VfsNodeId ib) {
    return dv::entry_order_less(make(ia, std::nullopt, std::move(a)), make(ib, std::nullopt, std::move(b)));
  };
  EXPECT_TRUE(less("ab", 9, "abc", 1));      // a proper prefix first
  EXPECT_TRUE(less("z", 9, "\xC3\xA9", 1));  // ASCII before a UTF-8 lead byte
  EXPECT_TRUE(less("_", 1, "a", 1));         // '_' (0x5f) < 'a', though above 'Z'
  EXPECT_FALSE(less("Z", 1, "_", 1));        // 'Z' folds to 'z' (0x7a) > '_'
  EXPECT_TRUE(less("A", 3, "a", 4));
  EXPECT_FALSE(less("a", 4, "A", 3));
  EXPECT_FALSE(less("x", 5, "x", 5));
  // Differences after long equal runs, where only the case differs before them.
  EXPECT_TRUE(less("file_000_Abc", 1, "file_000_abd", 1));
  // Folded, 'b' comes after 'a'. A raw byte comparison would say the opposite, since 'B' is 0x42
  // and 'a' is 0x61.
  EXPECT_FALSE(less("file_000_B", 1, "file_000_a", 1));
  EXPECT_TRUE(less("12345678alpha", 1, "12345678Zeta", 1));
  // All 17 letters are equal after folding, so the ids 9 and 10 decide.
  EXPECT_TRUE(less("ABCDEFGHIJKLMNOPq", 9, "abcdefghijklmnopQ", 10));
  EXPECT_FALSE(less("abcdefghijklmnopQ", 10, "ABCDEFGHIJKLMNOPq", 9));
  EXPECT_TRUE(less("abcdefgh", 9, "abcdefghi", 1));
}

// The tree built the plain way, straight from the rules: a map per id, the
// later duplicate replacing the earlier, classification one level up except
// that an entry whose parents lead back to itself is an orphan, each list
// sorted by entry order, and the listing from the roots' subtrees and then the
// orphans' subtrees.
struct ReferenceTree {
  std::map<dv::VfsNodeId, dv::VfsEntry> entries;
  std::map<dv::VfsNodeId, std::vector<dv::VfsNodeId>> children;
  std::vector<dv::VfsNodeId> roots;
  std::vector<dv::VfsNodeId> orphans;

  explicit ReferenceTree(const std::vector<dv::VfsEntry>& list) {
    for (const auto& e : list) entries.insert_or_assign(e.id, e);
    // Climbs from the entry's parent and reports whether it comes back to `id`. The step limit is
    // needed for an entry that hangs below a cycle without being on it: with 8 under 7, and 6 and
    // 7 in a cycle, the climb from 8 goes round 7 and 6 and would not end.
    const auto on_cycle = [this](dv::VfsNodeId id) {
      std::optional<dv::VfsNodeId> at = entries.at(id).parent;
      for (std::size_t step = 0; at && entries.contains(*at) && step <= entries.size(); ++step) {
        if (*at == id) return true;
        at = entries.at(*at).parent;
      }
      return false;
    };
    for (const auto& [id, e] : entries) {
      if (!e.parent) {
        roots.push_back(id);
      } else if (*e.parent != id && entries.contains(*e.parent) && !on_cycle(id)) {
        children[*e.parent].push_back(id);
      } else {
        // Reached by an entry that names itself as parent, names an absent one, or sits on a
        // cycle.
        orphans.push_back(id);
      }
    }
    const auto by_order = [this](dv::VfsNodeId a, dv::VfsNodeId b) {
      return dv::entry_order_less(entries.at(a), entries.at(b));
    };
    for (auto& [parent, list] : children) std::sort(list.begin(), list.end(), by_order);
    std::sort(roots.begin(), roots.end(), by_order);
    std::sort(orphans.begin(), orphans.end(), by_order);
  }
  // Lists the entry before its children. Recursion ends because cycle members are kept out of
  // `children`, and it stays shallow because the random lists hold at most 39 entries.
  void walk(dv::VfsNodeId id, const std::string& path, std::vector<std::pair<dv::VfsNodeId, std::string>>& out) const {
    out.emplace_back(id, path);
    if (const auto it = children.find(id); it != children.end()) {
      for (const auto child : it->second) walk(child, path + "/" + entries.at(child).name, out);
    }
  }
};

TEST(VfsTree, MatchesThePlainBuildOnRandomLists) {
  // The fixed seed and plain remainders, instead of library distributions, give the same lists on
  // each run, so a reported round number can be reproduced.
  std::mt19937_64 rng(20261214);
  const std::vector<std::string> names{"a", "A",   "b",        "file_000_Abc", "file_000_abc", "file_000_abd",
                                       "",  "x/y", "\xC3\xA9", "Zeta"};
  for (int round = 0; round < 300; ++round) {
    const std::size_t count = rng() % 40;
    const dv::VfsNodeId span = 1 + rng() % 30;  // small spans repeat ids and close cycles
    std::vector<dv::VfsEntry> list;
    for (std::size_t i = 0; i < count; ++i) {
      const dv::VfsNodeId id = rng() % span;
      const auto roll = rng() % 10;
      std::optional<dv::VfsNodeId> parent;
      // Ids lie in 0..span-1, so span + 5 is sure to be absent. Rolls 0 and 1 make a root, 2 to 8
      // pick a parent in the id range, which may itself be missing from the list, and 9 picks the
      // absent one.
      if (roll >= 2) parent = roll == 9 ? span + 5 : rng() % span;  // 20 % roots, some absent parents
      list.push_back(make(id, parent, names[rng() % names.size()]));
    }
    const ReferenceTree want(list);
    const auto tree = dv::VfsTree::build(list);
    ASSERT_EQ(tree.roots(), want.roots) << round;
    ASSERT_EQ(tree.orphans(), want.orphans) << round;
    ASSERT_EQ(tree.entries().size(), want.entries.size()) << round;
    for (const auto& [id, e] : want.entries) {
      ASSERT_NE(tree.entry(id), nullptr) << round;
      // Compares the whole entry, which also shows that the last of several duplicates was kept.
      ASSERT_EQ(*tree.entry(id), e) << round;
    }
    ASSERT_EQ(tree.children().size(), want.children.size()) << round;
    for (const auto& [parent, list_of] : want.children) {
      ASSERT_NE(tree.children().get(parent), nullptr) << round;
      ASSERT_EQ(*tree.children().get(parent), list_of) << round;
    }
    std::vector<std::pair<dv::VfsNodeId, std::string>> listing;
    for (const auto root : want.roots) want.walk(root, "/" + want.entries.at(root).name, listing);
    for (const auto orphan : want.orphans) want.walk(orphan, "/$ORPHANS/" + want.entries.at(orphan).name, listing);
    ASSERT_EQ(tree.flattened(), listing) << round;
    ASSERT_EQ(listing.size(), want.entries.size()) << round;
  }
}

}  // namespace
