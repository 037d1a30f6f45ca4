/*
 * Checks how a 512-byte NTFS boot sector is validated, decoded and turned into sizes and offsets,
 * and how NTFS errors read as text. Apart from the table of error texts, the tests start from the
 * valid sector of ntfs_test::boot_sector() and either patch it, cut it or place it in a block
 * source. Parsing validates and copies the fields, while derived values such as the MFT offset and
 * the record size are computed on request and can fail separately. Expected failures are given as
 * display text, so rewording an error means updating the rows here.
 */
#include "data_recovery/fs_ntfs/boot_sector.hpp"

#include <gtest/gtest.h>

#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"
#include "ntfs_test_bytes.hpp"

namespace {

using data_recovery::testing::FailsWith;
using data_recovery::testing::HasValue;
using data_recovery::testing::Succeeds;

using namespace data_recovery;
using fs_ntfs::NtfsError;
namespace e = fs_ntfs::ntfs_errors;

struct TextRow {
  NtfsError error;
  std::string text;
};

class NtfsErrorText : public ::testing::TestWithParam<TextRow> {};

TEST_P(NtfsErrorText, DisplaysItsText) { EXPECT_EQ(GetParam().error.display(), GetParam().text); }

// Byte arrays print as two-digit lower-case hex and the boot signature as 0x plus four digits, so
// the zero rows pin the padding: 0 must read 0x0000. Sizes, counts and offsets print in decimal. A
// sectors-per-cluster value prints unsigned (0xF4 gives 244), whereas a record size code keeps its
// sign.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, NtfsErrorText,
    ::testing::Values(
        TextRow{{e::Read{core::ReadError{core::read_errors::OutOfRange{4096, 512, 1024}}}},
                "read range is outside source: offset=4096, length=512, size=1024"},
        TextRow{{e::BufferTooShort{511, 512}}, "NTFS boot sector requires 512 bytes, got 511"},
        TextRow{{e::InvalidJump{{0xeb, 0x52, 0x90}}}, "invalid NTFS jump instruction: [eb, 52, 90]"},
        TextRow{{e::InvalidOemId{{0x4d, 0x53, 0x44, 0x4f, 0x53, 0x35, 0x2e, 0x30}}},
                "invalid NTFS OEM id: [4d, 53, 44, 4f, 53, 35, 2e, 30]"},
        TextRow{{e::InvalidMftSignature{{0, 0, 0, 0}}}, "invalid NTFS MFT record signature: [00, 00, 00, 00]"},
        TextRow{{e::InvalidBytesPerSector{256}}, "invalid NTFS bytes per sector: 256"},
        TextRow{{e::InvalidSectorsPerCluster{244}}, "invalid NTFS sectors per cluster: 244"},
        TextRow{{e::InvalidBootSignature{0x55aa}}, "invalid NTFS boot signature: 0x55aa"},
        TextRow{{e::InvalidBootSignature{0}}, "invalid NTFS boot signature: 0x0000"},
        TextRow{{e::InvalidFileRecordSize{1000}}, "invalid NTFS file record size: 1000"},
        TextRow{{e::InvalidAttribute{1020, 1024}}, "invalid NTFS attribute at offset 1020, record_size=1024"},
        TextRow{{e::InvalidDataRun{72}}, "invalid NTFS data run at mapping pairs offset 72"},
        TextRow{{e::InvalidUtf16Name{}}, "invalid UTF-16 file name in NTFS attribute"},
        TextRow{{e::InvalidUpdateSequenceArray{48, 2, 1024}},
                "invalid NTFS update sequence array: offset=48, count=2, record_size=1024"},
        TextRow{{e::FixupMismatch{1, 2, 0}}, "NTFS fixup mismatch at sector 1: expected=0x0002, actual=0x0000"},
        TextRow{{e::OffsetOverflow{}}, "computed NTFS offset overflows u64"},
        TextRow{{e::UnsupportedFileRecordSizeCode{-128}}, "unsupported NTFS file record size code: -128"},
        TextRow{{e::UnsupportedFileRecordSizeCode{-64}}, "unsupported NTFS file record size code: -64"},
        TextRow{{e::EncryptedUnsupported{}}, "EFS 加密檔案目前不受跨平台支援"},
        TextRow{{e::DecompressionFailed{}}, "NTFS LZNT1 解壓縮失敗"},
        TextRow{{e::MftBeyondSource{281474976710656ULL, 1024, 16384, 6291456}},
                "NTFS MFT read of 281474976710656 records of 1024 bytes at offset 16384 exceeds the source size of "
                "6291456 bytes"}));

// One patch of the valid sector per row, and the text of the first failing check.
struct ParseRow {
  std::string label;
  std::vector<std::pair<std::size_t, std::uint8_t>> patch;
  std::string text;  // empty: the sector parses
};

class BootSectorParse : public ::testing::TestWithParam<ParseRow> {};

TEST_P(BootSectorParse, ReportsTheFirstFailingCheck) {
  auto bytes = ntfs_test::boot_sector();
  // Each row patches its own fresh sector, so changes cannot leak between rows. The index is
  // unchecked, so patch offsets must stay inside the buffer.
  for (const auto& [at, value] : GetParam().patch) bytes[at] = value;
  const auto parsed = fs_ntfs::NtfsBootSector::parse(bytes);
  if (GetParam().text.empty()) {
    EXPECT_THAT(parsed, Succeeds());
  } else {
    EXPECT_THAT(parsed, FailsWith(GetParam().text));
  }
}

// Two-byte fields are little-endian: bps_513 puts 0x01 at 0x0B and 0x02 at 0x0C, which reads
// 0x0201 = 513. In the same way signature_swapped stores AA 55 and reads 0x55aa. The
// first_of_several row breaks three fields yet expects the sector size message, so that check must
// run before the cluster and signature checks, whatever the order of the patches. Labels become
// test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, BootSectorParse,
    ::testing::Values(
        ParseRow{"valid", {}, ""}, ParseRow{"jump_e9", {{0, 0xE9}}, ""},
        ParseRow{"jump_zero", {{0, 0}, {1, 0}, {2, 0}}, "invalid NTFS jump instruction: [00, 00, 00]"},
        ParseRow{"jump_e8", {{0, 0xE8}}, "invalid NTFS jump instruction: [e8, 52, 90]"},
        ParseRow{"oem_msdos",
                 {{3, 'M'}, {4, 'S'}, {5, 'D'}, {6, 'O'}, {7, 'S'}, {8, '5'}, {9, '.'}, {10, '0'}},
                 "invalid NTFS OEM id: [4d, 53, 44, 4f, 53, 35, 2e, 30]"},
        ParseRow{"bps_256", {{0x0B, 0x00}, {0x0C, 0x01}}, "invalid NTFS bytes per sector: 256"},
        ParseRow{"bps_8192", {{0x0B, 0x00}, {0x0C, 0x20}}, "invalid NTFS bytes per sector: 8192"},
        ParseRow{"bps_513", {{0x0B, 0x01}, {0x0C, 0x02}}, "invalid NTFS bytes per sector: 513"},
        ParseRow{"bps_4096", {{0x0B, 0x00}, {0x0C, 0x10}}, ""},
        ParseRow{"spc_0", {{0x0D, 0}}, "invalid NTFS sectors per cluster: 0"},
        ParseRow{"spc_3", {{0x0D, 3}}, "invalid NTFS sectors per cluster: 3"},
        ParseRow{"spc_f4", {{0x0D, 0xF4}}, "invalid NTFS sectors per cluster: 244"},
        ParseRow{"spc_128", {{0x0D, 128}}, ""},
        ParseRow{"signature_zero", {{0x1FE, 0}, {0x1FF, 0}}, "invalid NTFS boot signature: 0x0000"},
        ParseRow{"signature_swapped", {{0x1FE, 0xAA}, {0x1FF, 0x55}}, "invalid NTFS boot signature: 0x55aa"},
        ParseRow{
            "first_of_several", {{0x0D, 0}, {0x1FE, 0}, {0x0B, 0}, {0x0C, 0}}, "invalid NTFS bytes per sector: 0"}),
    [](const auto& info) { return info.param.label; });

TEST(BootSector, ShortBufferAndFieldCopy) {
  auto bytes = ntfs_test::boot_sector();
  // One byte short is the tightest case: the second signature byte sits at offset 511, so the
  // length has to be checked before that field is read.
  auto short_parse = fs_ntfs::NtfsBootSector::parse(std::span(bytes).first(511));
  EXPECT_THAT(short_parse, FailsWith("NTFS boot sector requires 512 bytes, got 511"));

  bytes.resize(4096, 0xCC);  // bytes beyond 512 are ignored
  const auto boot = fs_ntfs::NtfsBootSector::parse(bytes);
  ASSERT_THAT(boot, Succeeds());
  EXPECT_EQ(boot->jump, (std::array<std::uint8_t, 3>{0xEB, 0x52, 0x90}));
  EXPECT_EQ(boot->bytes_per_sector, 512);
  EXPECT_EQ(boot->sectors_per_cluster, 8);
  EXPECT_EQ(boot->media_descriptor, 0xF8);
  EXPECT_EQ(boot->sectors_per_track, 63);
  EXPECT_EQ(boot->number_of_heads, 255);
  EXPECT_EQ(boot->hidden_sectors, 2048u);
  EXPECT_EQ(boot->total_sectors, 20480u);
  EXPECT_EQ(boot->mft_lcn, 4u);
  EXPECT_EQ(boot->mft_mirror_lcn, 2u);
  // The field keeps the raw signed code: byte 0xF6 is -10. Turning it into 2^10 = 1024 bytes is
  // left to file_record_size().
  EXPECT_EQ(boot->clusters_per_file_record, -10);
  EXPECT_EQ(boot->clusters_per_index_block, 1);
  EXPECT_EQ(boot->volume_serial_number, 0x1122334455667788ULL);
  EXPECT_EQ(boot->boot_signature, 0xAA55);
  EXPECT_EQ(*boot->total_size_bytes(), 20480u * 512u);
  // The MFT position counts clusters of 512 * 8 = 4096 bytes, so cluster 4 gives 16384. No volume
  // offset goes in, so the result is relative to the start of the volume.
  EXPECT_EQ(*boot->mft_offset(), 4u * 4096u);
}

// The text selects the expected outcome; the size is compared only when the text is empty.
struct RecordSizeRow {
  std::uint8_t code;
  std::uint64_t size;  // 0: an error is expected
  std::string text;
};

class FileRecordSize : public ::testing::TestWithParam<RecordSizeRow> {};

TEST_P(FileRecordSize, DecodesTheSignedCode) {
  auto bytes = ntfs_test::boot_sector();
  bytes[0x40] = GetParam().code;
  // Parsing has to succeed for every code in the table, including the unsupported ones, because
  // the code is judged only when the size is asked for.
  const auto boot = fs_ntfs::NtfsBootSector::parse(bytes);
  ASSERT_TRUE(boot);
  const auto size = boot->file_record_size();
  if (GetParam().text.empty()) {
    ASSERT_THAT(size, Succeeds());
    EXPECT_EQ(*size, GetParam().size);
  } else {
    EXPECT_THAT(size, FailsWith(GetParam().text));
  }
}

// A positive code counts clusters: 0x02 gives 2 * 4096 = 8192. Otherwise the size is 2 to the
// power of the negated code: 0xF6 is -10 and gives 1024, and 0x00 falls on this side too, giving
// 2^0 = 1. The limit is 0xC1, which is -63 and gives 2^63; 0xC0 is -64 and would need 2^64, which
// no longer fits in 64 bits.
INSTANTIATE_TEST_SUITE_P(Codes, FileRecordSize,
                         ::testing::Values(RecordSizeRow{0xF6, 1024, ""}, RecordSizeRow{0x02, 8192, ""},
                                           RecordSizeRow{0x7F, 127u * 4096u, ""}, RecordSizeRow{0x00, 1, ""},
                                           RecordSizeRow{0xC1, std::uint64_t{1} << 63, ""},
                                           RecordSizeRow{0x80, 0, "unsupported NTFS file record size code: -128"},
                                           RecordSizeRow{0xC0, 0, "unsupported NTFS file record size code: -64"},
                                           RecordSizeRow{0x81, 0, "unsupported NTFS file record size code: -127"}));

TEST(BootSector, GeometryOverflows) {
  auto bytes = ntfs_test::boot_sector();
  // One 4096-byte sector per cluster keeps the cluster at 4096 bytes while raising the sector
  // size, so both products below use the same factor.
  ntfs_test::put_le(bytes, 0x0B, 4096, 2);
  bytes[0x0D] = 1;
  ntfs_test::put_le(bytes, 0x30, 786432, 8);
  auto boot = fs_ntfs::NtfsBootSector::parse(bytes);
  ASSERT_TRUE(boot);
  // 786432 * 4096 lies above 2^31, so this value would come out wrong if the product passed
  // through a signed 32-bit integer.
  EXPECT_EQ(*boot->mft_offset(), 3221225472u);

  // 2^52 clusters of 2^12 bytes make exactly 2^64, the smallest product that no longer fits in 64
  // bits. The sector count below is the largest u64, so the total size overflows as well, yet
  // parsing must still succeed.
  ntfs_test::put_le(bytes, 0x30, std::uint64_t{1} << 52, 8);
  ntfs_test::put_le(bytes, 0x28, ~std::uint64_t{0}, 8);
  boot = fs_ntfs::NtfsBootSector::parse(bytes);
  ASSERT_TRUE(boot);
  EXPECT_THAT(boot->mft_offset(), FailsWith("computed NTFS offset overflows u64"));
  EXPECT_THAT(boot->total_size_bytes(), FailsWith("computed NTFS offset overflows u64"));
  // The record size still decodes: one failing value leaves the others.
  EXPECT_EQ(*boot->file_record_size(), 1024u);
}

TEST(ReadBootSector, ReadsAtTheVolumeOffset) {
  std::vector<std::uint8_t> disk(1 << 20, 0);
  auto sector = ntfs_test::boot_sector();
  // Everything around the sector stays zero, so a read at the wrong place fails on the jump bytes,
  // as the read at offset 0 below shows.
  std::copy(sector.begin(), sector.end(), disk.begin() + 65536);
  const core::MemoryBlockSource source(disk);
  const auto boot = fs_ntfs::read_boot_sector(source, 65536);
  EXPECT_THAT(boot, HasValue(*fs_ntfs::NtfsBootSector::parse(sector)));

  const auto at_zero = fs_ntfs::read_boot_sector(source, 0);
  EXPECT_THAT(at_zero, FailsWith("invalid NTFS jump instruction: [00, 00, 00]"));

  // Only 100 of the 512 bytes lie inside the source: the read starts at 1048576 - 100 = 1048476.
  const auto past_end = fs_ntfs::read_boot_sector(source, (1 << 20) - 100);
  ASSERT_FALSE(past_end);
  // The source's own failure must arrive wrapped as a Read error, not be turned into a complaint
  // about a short buffer.
  EXPECT_TRUE(std::holds_alternative<fs_ntfs::ntfs_errors::Read>(past_end.error().kind));
  EXPECT_THAT(past_end, FailsWith("read range is outside source: offset=1048476, length=512, size=1048576"));
}

TEST(ReadBootSector, UndeliveredBytesReadAsZeros) {
  auto sector = ntfs_test::boot_sector();
  sector.resize(4096, 0);
  // The device delivers only the first 400 bytes of every read.
  data_recovery::testing::ScriptedSource source(sector);
  // The fields checked earlier lie below offset 400 and arrive intact. The signature at 510 and
  // 511 does not, so the short read surfaces as a signature of zero rather than as a read error.
  source.cap = 400;
  const auto boot = fs_ntfs::read_boot_sector(source, 0);
  EXPECT_THAT(boot, FailsWith("invalid NTFS boot signature: 0x0000"));
}

}  // namespace
