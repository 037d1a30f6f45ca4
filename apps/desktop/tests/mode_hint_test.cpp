// A scan or recovery in the wrong mode says what the source holds instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
using app::ExtractArgs;
using app::ScanArgs;

// The root is the DR_SOURCE_DIR macro, fixed when the test is built, so the path does not come
// from the environment at run time. Nothing here checks that the file exists: a misspelt name
// reaches the command, fails as a missing source and shows up as a mismatch in the error text.
std::string fixture(const std::string& name) { return std::string(DR_SOURCE_DIR) + "/fixtures/images/" + name; }

// One command run that must fail, used by both tests. The rows fill it by position, so the order
// of the fields has to stay as the rows write it.
struct Case {
  // Handed to the command unchanged; the rows use "ntfs", "exfat" and "apfs".
  std::string mode;
  // A bare file name, turned into a full path by fixture() only when the row runs.
  std::string image;
  // Byte position at which the volume is looked for. It decides the hint as much as the image
  // does: "ntfs" over part_mbr_logical.img meets a partition table at 0, exFAT at 4194304 and
  // FAT12 at 6291456.
  std::uint64_t offset;
  // A text without a newline states that no hint may follow, as for part_wiped.img. With a
  // partition table the hint depends on the mode too: part_mbr_logical.img at 0 names partition 1
  // at 1048576 for "ntfs" and partition 2 at 4194304 for "exfat", but no partition for "apfs".
  std::string expected;  // the whole error text
};

// Every volume mode over every fixture that holds something else: the reader's
// own error stays first, the hint (if the source shows one) on the next line.
const std::vector<Case> kScanCases{
    {"ntfs", "exfat_image.img", 0,
     "invalid NTFS OEM id: [45, 58, 46, 41, 54, 20, 20, 20]\n這是 exFAT 磁碟區：請改用 exFAT 模式"},
    {"ntfs", "apfs_container.img", 0, "invalid NTFS jump instruction: [c4, ed, 10]\n這是 APFS 容器：請改用 APFS 模式"},
    {"ntfs", "part_mbr_logical.img", 0,
     "invalid NTFS jump instruction: [00, 00, 00]\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 1 "
     "個，起始偏移 1048576）"},
    {"ntfs", "part_mbr_logical.img", 4194304,
     "invalid NTFS OEM id: [45, 58, 46, 41, 54, 20, 20, 20]\n這是 exFAT 磁碟區：請改用 exFAT 模式"},
    {"ntfs", "part_mbr_logical.img", 6291456,
     "invalid NTFS OEM id: [6d, 6b, 66, 73, 2e, 66, 61, 74]\n這是 FAT12 磁碟區：本工具沒有此檔案系統的模式，可改用 "
     "File Carver 模式找回檔案"},
    {"ntfs", "part_gpt_names.img", 0,
     "invalid NTFS jump instruction: [00, 00, 00]\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 1 "
     "個，起始偏移 1048576）"},
    {"ntfs", "part_gpt_names.img", 4194304,
     "invalid NTFS jump instruction: [00, 00, 00]\n這是 ext4 磁碟區：本工具沒有此檔案系統的模式，可改用 File Carver "
     "模式找回檔案"},
    {"ntfs", "part_gpt_names.img", 5242880,
     "invalid NTFS jump instruction: [f2, 6b, 8e]\n這是 APFS 容器：請改用 APFS 模式"},
    {"ntfs", "part_gpt_4kn.img", 0, "invalid NTFS jump instruction: [00, 00, 00]\n此磁碟含有分割表：請先選擇分割區"},
    {"ntfs", "part_gpt_bad_primary.img", 0,
     "invalid NTFS jump instruction: [00, 00, 00]\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 1 "
     "個，起始偏移 1048576）"},
    {"ntfs", "part_wiped.img", 0, "invalid NTFS jump instruction: [00, 00, 00]"},
    {"ntfs", "damaged_disk.bin", 0, "invalid NTFS jump instruction: [e5, 60, 4e]"},
    {"exfat", "ntfs_volume.img", 0, "Invalid exFAT OEM ID: \"NTFS    \"\n這是 NTFS 磁碟區：請改用 NTFS 模式"},
    {"exfat", "apfs_container.img", 0, "Invalid exFAT OEM ID: \"\"\n這是 APFS 容器：請改用 APFS 模式"},
    {"exfat", "part_mbr_logical.img", 0,
     "Invalid exFAT OEM ID: \"\\0\\0\\0\\0\\0\\0\\0\\0\"\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 2 "
     "個，起始偏移 4194304）"},
    {"exfat", "part_mbr_logical.img", 1048576,
     "Invalid exFAT OEM ID: \"NTFS    \"\n這是 NTFS 磁碟區：請改用 NTFS 模式"},
    {"exfat", "part_mbr_logical.img", 6291456,
     "Invalid exFAT OEM ID: \"mkfs.fat\"\n這是 FAT12 磁碟區：本工具沒有此檔案系統的模式，可改用 File Carver "
     "模式找回檔案"},
    {"exfat", "part_gpt_names.img", 0,
     "Invalid exFAT OEM ID: \"\\0\\0\\0\\0\\0\\0\\0\\0\"\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 2 "
     "個，起始偏移 3145728）"},
    {"exfat", "part_gpt_names.img", 4194304,
     "Invalid exFAT OEM ID: \"\\0\\0\\0\\0\\0\\0\\0\\0\"\n這是 ext4 磁碟區：本工具沒有此檔案系統的模式，可改用 File "
     "Carver 模式找回檔案"},
    {"exfat", "part_gpt_names.img", 5242880, "Invalid exFAT OEM ID: \"\"\n這是 APFS 容器：請改用 APFS 模式"},
    {"exfat", "part_gpt_4kn.img", 0,
     "Invalid exFAT OEM ID: \"\\0\\0\\0\\0\\0\\0\\0\\0\"\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 1 "
     "個，起始偏移 1048576）"},
    {"exfat", "part_gpt_bad_primary.img", 0,
     "Invalid exFAT OEM ID: \"\\0\\0\\0\\0\\0\\0\\0\\0\"\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 2 "
     "個，起始偏移 3145728）"},
    {"exfat", "part_wiped.img", 0, "Invalid exFAT OEM ID: \"\\0\\0\\0\\0\\0\\0\\0\\0\""},
    {"exfat", "damaged_disk.bin", 0, "Invalid exFAT OEM ID: \"\""},
    {"apfs", "ntfs_volume.img", 0,
     "Invalid APFS block size: 8388736 (container superblock at byte 0)\n這是 NTFS 磁碟區：請改用 NTFS 模式"},
    {"apfs", "exfat_image.img", 0,
     "Invalid APFS block size: 0 (container superblock at byte 0)\n這是 exFAT 磁碟區：請改用 exFAT 模式"},
    {"apfs", "part_mbr_logical.img", 0,
     "Invalid APFS block size: 0 (container superblock at byte 0)\n此磁碟含有分割表：請先選擇分割區"},
    {"apfs", "part_mbr_logical.img", 1048576,
     "Invalid APFS block size: 8388736 (container superblock at byte 1048576)\n這是 NTFS 磁碟區：請改用 NTFS 模式"},
    {"apfs", "part_mbr_logical.img", 4194304,
     "Invalid APFS block size: 0 (container superblock at byte 4194304)\n這是 exFAT 磁碟區：請改用 exFAT 模式"},
    {"apfs", "part_mbr_logical.img", 6291456,
     "Invalid APFS block size: 3710451840 (container superblock at byte 6291456)\n這是 FAT12 "
     "磁碟區：本工具沒有此檔案系統的模式，可改用 File Carver 模式找回檔案"},
    {"apfs", "part_gpt_names.img", 0,
     "Invalid APFS block size: 0 (container superblock at byte "
     "0)\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 4 個，起始偏移 5242880）"},
    {"apfs", "part_gpt_names.img", 4194304,
     "Invalid APFS block size: 0 (container superblock at byte 4194304)\n這是 ext4 "
     "磁碟區：本工具沒有此檔案系統的模式，可改用 File Carver 模式找回檔案"},
    {"apfs", "part_gpt_4kn.img", 0,
     "Invalid APFS block size: 0 (container superblock at byte 0)\n此磁碟含有分割表：請先選擇分割區"},
    {"apfs", "part_gpt_bad_primary.img", 0,
     "Invalid APFS block size: 0 (container superblock at byte "
     "0)\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 4 個，起始偏移 5242880）"},
    {"apfs", "part_wiped.img", 0, "Invalid APFS block size: 0 (container superblock at byte 0)"},
    {"apfs", "damaged_disk.bin", 0, "Invalid APFS block size: 1455243974 (container superblock at byte 0)"},
};

TEST(WrongModeHint, ScanErrorsNameWhatIsThere) {
  for (const auto& c : kScanCases) {
    // All rows fail on the same source lines, so the trace tells which one it was. The offset
    // belongs in it because one mode and image pair occurs at several offsets.
    SCOPED_TRACE(c.mode + " over " + c.image + " at " + std::to_string(c.offset));
    // The last argument is the record count. It is the same for every row, and no expected text
    // depends on it, since these errors come from the head of the volume.
    const auto result = app::run_recovery_scan(ScanArgs{fixture(c.image), c.mode, c.offset, 100});
    // error() may be read only when there is no value, so an unexpected success ends the whole
    // test here, leaving the later rows unrun.
    ASSERT_FALSE(result.has_value());
    // Full equality rather than a search: it also catches a hint added where none is expected. A
    // mismatch does not stop the remaining rows.
    EXPECT_EQ(result.error(), c.expected);
  }
}

// Recovery reads the same volume head first and explains its failure alike;
// nothing is written.
TEST(WrongModeHint, ExtractErrorsNameWhatIsThere) {
  const test::TempDir out;
  // One row for each kind of answer: another file system, a partition table with a matching
  // partition, and no hint. The texts equal those kScanCases holds for the same mode, image and
  // offset.
  const std::vector<Case> cases{
      {"exfat", "ntfs_volume.img", 0, "Invalid exFAT OEM ID: \"NTFS    \"\n這是 NTFS 磁碟區：請改用 NTFS 模式"},
      {"ntfs", "part_mbr_logical.img", 0,
       "invalid NTFS jump instruction: [00, 00, 00]\n此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 1 "
       "個，起始偏移 1048576）"},
      {"ntfs", "part_wiped.img", 0, "invalid NTFS jump instruction: [00, 00, 00]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " over " + c.image);
    // Every row uses the same path, which works only while no row leaves a file behind; a leftover
    // would fail the existence check of the rows after it too.
    const std::string output = out / "recovered.bin";
    // "5" is a well-formed id, so the failure has to come from the volume and not from parsing the
    // id.
    const auto result = app::run_recovery_extract(ExtractArgs{fixture(c.image), c.mode, c.offset, "5", output});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expected);
    // Even an empty file counts as a failure here: the output path must not exist once the command
    // has refused.
    EXPECT_FALSE(std::filesystem::exists(output));
  }
}

}  // namespace
