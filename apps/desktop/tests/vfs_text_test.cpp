/*
 * Pins the text listing of a VfsTree: one line per entry, holding path, kind, status, size and id
 * separated by tabs. Each test builds flat entries with the entry helper, lets VfsTree::build
 * resolve the parent ids, and compares the formatted text byte for byte. The last test feeds the
 * same tree to the callback writer and the string formatter, which must agree.
 */
#include "data_recovery/app/vfs_text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace data_recovery;
using vfs::VfsEntry;
using vfs::VfsEntryKind;
using vfs::VfsEntryStatus;

// No parent puts an entry at the top level, and no size prints as "-", which keeps unknown apart
// from a known 0. The origin never shows in the expected lines.
VfsEntry entry(vfs::VfsNodeId id, std::optional<vfs::VfsNodeId> parent, std::string name, VfsEntryKind kind,
               VfsEntryStatus status, std::optional<std::uint64_t> size) {
  VfsEntry e;
  e.id = id;
  e.parent = parent;
  e.name = std::move(name);
  e.kind = kind;
  e.status = status;
  e.size = size;
  e.origin = vfs::origin::Ntfs{id, 1};
  return e;
}

TEST(VfsText, LinesInListingOrder) {
  // Parent links, not status, decide placement: 77 names the absent 999 and goes under $ORPHANS,
  // its child 78 stays below it, while 9 has status Orphan but no parent and remains at the top.
  const auto tree = vfs::VfsTree::build({
      entry(40, 5, "a.txt", VfsEntryKind::File, VfsEntryStatus::Deleted, 20),
      entry(5, std::nullopt, "Documents", VfsEntryKind::Directory, VfsEntryStatus::Allocated, std::nullopt),
      entry(41, 5, "empty", VfsEntryKind::File, VfsEntryStatus::Allocated, 0),
      entry(77, 999, "lost.txt", VfsEntryKind::File, VfsEntryStatus::Deleted, 4096),
      entry(78, 77, "below-orphan", VfsEntryKind::File, VfsEntryStatus::Allocated, 1),
      entry(9, std::nullopt, "\xE7\x85\xA7\xE7\x89\x87", VfsEntryKind::Unknown, VfsEntryStatus::Orphan, std::nullopt),
      entry(18446744073709551615ULL, 5, "max", VfsEntryKind::File, VfsEntryStatus::Allocated, 18446744073709551615ULL),
  });
  EXPECT_EQ(app::format_vfs_text(tree),
            "/Documents\tDirectory\tAllocated\tsize=-\tid=5\n"
            "/Documents/a.txt\tFile\tDeleted\tsize=20\tid=40\n"
            "/Documents/empty\tFile\tAllocated\tsize=0\tid=41\n"
            "/Documents/max\tFile\tAllocated\tsize=18446744073709551615\tid=18446744073709551615\n"
            "/\xE7\x85\xA7\xE7\x89\x87\tUnknown\tOrphan\tsize=-\tid=9\n"
            "/$ORPHANS/lost.txt\tFile\tDeleted\tsize=4096\tid=77\n"
            "/$ORPHANS/lost.txt/below-orphan\tFile\tAllocated\tsize=1\tid=78\n");
}

TEST(VfsText, EmptyTreeGivesNoTextAndCyclesAreOrphans) {
  EXPECT_EQ(app::format_vfs_text(vfs::VfsTree::build({})), "");
  // Entries on a parent cycle, or their own parent, are listed as orphans.
  const auto cycle = vfs::VfsTree::build({
      entry(1, 2, "x", VfsEntryKind::File, VfsEntryStatus::Allocated, 1),
      entry(2, 1, "y", VfsEntryKind::File, VfsEntryStatus::Allocated, 1),
      entry(3, 3, "self", VfsEntryKind::File, VfsEntryStatus::Allocated, 1),
  });
  // Orphans come in name order, so id 3 precedes 1 and 2. Members of the cycle are listed flat,
  // neither below the other.
  EXPECT_EQ(app::format_vfs_text(cycle),
            "/$ORPHANS/self\tFile\tAllocated\tsize=1\tid=3\n"
            "/$ORPHANS/x\tFile\tAllocated\tsize=1\tid=1\n"
            "/$ORPHANS/y\tFile\tAllocated\tsize=1\tid=2\n");
}

TEST(VfsText, NamesAreWrittenAsTheyAre) {
  // A tab in a name is not escaped: it splits the line for any reader.
  const auto tree =
      vfs::VfsTree::build({entry(1, std::nullopt, "a\tb", VfsEntryKind::File, VfsEntryStatus::Allocated, 3)});
  // The name's own tab gives this line six fields instead of five.
  EXPECT_EQ(app::format_vfs_text(tree), "/a\tb\tFile\tAllocated\tsize=3\tid=1\n");
}

TEST(VfsText, PrintedInPiecesAsTheWholeText) {
  // Enough long lines for several pieces of a MiB, and an empty tree.
  std::vector<VfsEntry> entries{
      entry(1, std::nullopt, "root", VfsEntryKind::Directory, VfsEntryStatus::Allocated, std::nullopt)};
  // The listing comes to about 4.26 million bytes, four whole MiB and a remainder, hence five
  // pieces. Pieces end on line boundaries and only approximate a MiB, so keep the total well clear
  // of a multiple when changing names or counts.
  for (vfs::VfsNodeId id = 2; id < 40'000; ++id) {
    // The id suffix keeps names distinct when letters repeat: 2 and 28 both give 'c'.
    entries.push_back(entry(id, 1, std::string(60, static_cast<char>('a' + id % 26)) + std::to_string(id),
                            VfsEntryKind::File, id % 3 == 0 ? VfsEntryStatus::Deleted : VfsEntryStatus::Allocated,
                            id * 7));
  }
  for (const auto& tree : {vfs::VfsTree::build(std::move(entries)), vfs::VfsTree::build({})}) {
    std::string printed;
    std::size_t pieces = 0;
    app::write_vfs_text(tree, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      EXPECT_EQ(piece.back(), '\n') << "a piece ends with a whole line";
      printed += piece;
      ++pieces;
    });
    const std::string whole = app::format_vfs_text(tree);
    EXPECT_EQ(printed, whole);
    // Nothing for an empty tree; several pieces, each about a MiB, for the big one.
    EXPECT_EQ(pieces, whole.empty() ? 0U : whole.size() / (std::size_t{1} << 20) + 1) << whole.size();
  }
}

}  // namespace
