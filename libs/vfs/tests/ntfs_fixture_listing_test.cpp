// The tree of a volume that mkntfs and ntfs-3g wrote (scripts/fixtures/ntfs.sh)
// against sleuthkit's `fls -r -p` of it: the same records at the same paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace {

using namespace data_recovery;

const std::filesystem::path kImages = std::filesystem::path(DR_SOURCE_DIR) / "fixtures/images";
constexpr std::size_t kRecords = 133;  // the MFT's records 0..132 of ntfs_volume

using Listed = std::set<std::pair<std::uint64_t, std::string>>;

// fls lines look like "r/r 77-128-4:\tDocuments/with-stream.txt:Zone.Identifier"
// or "-/r * 78-128-2:\tDocuments/deleted-later.txt". A named attribute that is
// not $DATA (an index such as $Extend/$ObjId:$O) stands for its file.
Listed fls_view(const std::string& name) {
  static const std::regex line_re(R"(^\S+ (?:\* )?(\d+)(?:-(\d+)-\d+)?:\t(.*)$)");
  std::ifstream in(kImages / (name + ".fls.txt"));
  Listed out;
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!std::regex_match(line, m, line_re)) {
      ADD_FAILURE() << "unexpected fls line: " << line;
      continue;
    }
    const std::uint64_t record = std::stoull(m[1]);
    std::string path = m[3];
    if (path.starts_with("$OrphanFiles")) continue;  // sleuthkit's own virtual directory
    const auto slash = path.rfind('/');
    const auto colon = path.find(':', slash == std::string::npos ? 0 : slash);
    if (colon != std::string::npos && m[2].matched && m[2] != "128") path.resize(colon);
    out.emplace(record, path);
  }
  return out;
}

struct Volume {
  std::string name;
  std::size_t records = 0;
};

class NtfsFixtureListing : public ::testing::TestWithParam<Volume> {};

// Reads the volume's records and builds its tree; empty when anything fails.
vfs::VfsTree tree_of(const Volume& volume) {
  auto source = core::FileBlockSource::open(kImages / (volume.name + ".img"));
  EXPECT_TRUE(source) << source.error().display();
  if (!source) return vfs::VfsTree::build({});
  const auto boot = fs_ntfs::read_boot_sector(*source, 0);
  EXPECT_TRUE(boot) << boot.error().display();
  if (!boot) return vfs::VfsTree::build({});
  const auto records = fs_ntfs::read_mft_records(*source, *boot, 0, volume.records);
  EXPECT_TRUE(records) << records.error().display();
  if (!records) return vfs::VfsTree::build({});
  return vfs::tree_from_ntfs_records(*records);
}

TEST_P(NtfsFixtureListing, PathsMatchFls) {
  const auto tree = tree_of(GetParam());
  // Everything hangs below the root directory, record 5, named ".".
  EXPECT_EQ(tree.roots(), (std::vector<vfs::VfsNodeId>{5}));
  EXPECT_TRUE(tree.orphans().empty());
  Listed ours;
  for (const auto& [id, path] : tree.flattened()) {
    if (id == 5) {
      EXPECT_EQ(path, "/.");
      continue;
    }
    ASSERT_TRUE(path.starts_with("/./")) << path;
    ours.emplace(id & (vfs::kNtfsStreamIdStep - 1), path.substr(3));
  }
  const Listed theirs = fls_view(GetParam().name);
  EXPECT_GT(theirs.size(), 20u);
  EXPECT_EQ(ours, theirs);
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsFixtureListing,
                         ::testing::Values(Volume{"ntfs_volume", kRecords}, Volume{"ntfs_4k", 71}),
                         [](const auto& info) { return info.param.name; });

TEST(NtfsFixtureListingFeatures, DeletedStreamsAndNames) {
  const auto tree = tree_of({"ntfs_volume", kRecords});
  // Deleted entries keep their place; named streams get ids above 2^48.
  const auto* deleted = tree.entry(78);
  ASSERT_NE(deleted, nullptr);
  EXPECT_EQ(deleted->status, vfs::VfsEntryStatus::Deleted);
  EXPECT_EQ(tree.path_for(81), "/./Trash/inner/gone.txt");
  EXPECT_EQ(tree.path_for(77 + vfs::kNtfsStreamIdStep), "/./Documents/with-stream.txt:extra");
  EXPECT_EQ(tree.path_for(77 + 2 * vfs::kNtfsStreamIdStep), "/./Documents/with-stream.txt:Zone.Identifier");
  EXPECT_EQ(tree.entry(77 + 2 * vfs::kNtfsStreamIdStep)->size, 24u);
  // The long name wins over the DOS name that precedes it in the record.
  EXPECT_EQ(tree.entry(74)->name, "A very long file name for testing.txt");
}

TEST(NtfsFixtureListingFeatures, SameTreeBehindAPrefix) {
  std::ifstream in(kImages / "ntfs_volume.img", std::ios::binary);
  std::vector<std::uint8_t> bytes(1 << 20, 0xA5);
  bytes.insert(bytes.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const core::MemoryBlockSource shifted(std::move(bytes));
  const auto boot = fs_ntfs::read_boot_sector(shifted, 1 << 20);
  ASSERT_TRUE(boot);
  const auto records = fs_ntfs::read_mft_records(shifted, *boot, 1 << 20, kRecords);
  ASSERT_TRUE(records) << records.error().display();

  auto source = core::FileBlockSource::open(kImages / "ntfs_volume.img");
  ASSERT_TRUE(source);
  const auto plain = fs_ntfs::read_mft_records(*source, *boot, 0, kRecords);
  ASSERT_TRUE(plain);
  EXPECT_EQ(vfs::tree_from_ntfs_records(*records).flattened(), vfs::tree_from_ntfs_records(*plain).flattened());
}

}  // namespace
