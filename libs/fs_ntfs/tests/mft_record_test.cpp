/*
 * Checks how one MFT record is decoded from raw bytes and how a row of records is read from a
 * source. Many parse tests start from sample_spec, change that description, let ntfs_test::record
 * build the protected bytes and pass them to MftRecord::parse; damage made after the build hits
 * bytes that already carry their update sequence. The reading tests place such records at cluster
 * 4 behind a boot sector, while boot_with supplies boot sectors whose geometry need not fit the
 * image. Failures are matched by their text, so rewording an error breaks tests here.
 */
#include "data_recovery/fs_ntfs/mft_record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"
#include "ntfs_test_bytes.hpp"

namespace {

using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;

using namespace data_recovery;
using namespace data_recovery::fs_ntfs;
using ntfs_test::put_le;

constexpr std::uint32_t kSi = 0x10, kFn = 0x30, kData = 0x80, kEnd = 0xFFFFFFFF;

// A file record 40 in directory 5 with a DOS and a Win32 name, a resident
// unnamed stream and a non-resident named one.
ntfs_test::RecordSpec sample_spec() {
  ntfs_test::RecordSpec spec;
  spec.number = 40;
  spec.sequence = 3;
  // Order and sizes matter here: tests and damage rows pick these attributes by index, and
  // expected error offsets follow from their lengths. The first takes a 24-byte header plus 72
  // bytes of value, from 56 up to 152; all five end at 560, where the end marker goes.
  spec.attributes = {
      ntfs_test::resident(kSi, ntfs_test::standard_information(72)),
      ntfs_test::resident(kFn, ntfs_test::file_name((std::uint64_t{5} << 48) | 5, u"PROGRA~1.TXT", 2, 26)),
      ntfs_test::resident(kFn, ntfs_test::file_name((std::uint64_t{5} << 48) | 5, u"Program Files.txt", 1, 26)),
      ntfs_test::resident(kData, std::vector<std::uint8_t>(26, 'x')),
      ntfs_test::non_resident(kData, {0x21, 0x18, 0x34, 0x56, 0x00}, 5000, u"Zone.Identifier", 0x8001),
  };
  return spec;
}

TEST(MftRecord, ParsesHeaderAttributesAndValues) {
  const auto bytes = ntfs_test::record(sample_spec());
  const auto record = MftRecord::parse(bytes, 512);
  ASSERT_THAT(record, Succeeds());
  EXPECT_EQ(record->signature, (std::array<std::uint8_t, 4>{'F', 'I', 'L', 'E'}));
  // The array starts at byte 48 and has three 2-byte entries: the update sequence number and the
  // saved bytes of two 512-byte sectors. It ends at 54, and the attributes start at the next
  // multiple of 8.
  EXPECT_EQ(record->update_sequence_offset, 48);
  EXPECT_EQ(record->update_sequence_count, 3);
  EXPECT_EQ(record->log_sequence_number, 0x1234u);
  EXPECT_EQ(record->sequence_number, 3);
  EXPECT_EQ(record->hard_link_count, 1);
  EXPECT_EQ(record->first_attribute_offset, 56);
  EXPECT_TRUE(record->in_use);
  EXPECT_FALSE(record->is_directory);
  EXPECT_EQ(record->bytes_allocated, 1024u);
  EXPECT_EQ(record->next_attribute_id, 9);
  EXPECT_EQ(record->record_number, 40u);
  ASSERT_EQ(record->attributes.size(), 5u);

  // The fixups put the saved bytes back: the record equals the one before protection.
  EXPECT_EQ(record->bytes.size(), 1024u);
  EXPECT_NE(bytes[510], 0);  // the protected copy holds the update sequence number there
  EXPECT_EQ(record->bytes[510], 0);
  EXPECT_EQ(record->bytes[1022], 0);

  // The expected times differ from field to field (1000 for creation, 1003 for access, 2001 for
  // the name's modification), so a parser that reads a neighbouring time fails.
  const auto& si = std::get<StandardInformation>(record->attributes[0].value);
  EXPECT_EQ(si.created, 1000u);
  EXPECT_EQ(si.accessed, 1003u);
  const auto& dos = std::get<FileNameAttribute>(record->attributes[1].value);
  EXPECT_EQ(dos.name, "PROGRA~1.TXT");
  EXPECT_EQ(dos.file_namespace.kind, FileNamespaceKind::Dos);
  // The reference keeps the record number in its low 48 bits and the sequence number in the high
  // 16. Both are 5 here; FileNameValue uses unequal halves, which would show a swap.
  EXPECT_EQ(dos.parent_record_number, 5u);
  EXPECT_EQ(dos.parent_sequence_number, 5u);
  EXPECT_EQ(dos.real_size, 26u);
  EXPECT_EQ(dos.modified, 2001u);
  const auto& resident_data = std::get<attribute_values::Resident>(record->attributes[3].value);
  EXPECT_EQ(resident_data.bytes, std::vector<std::uint8_t>(26, 'x'));
  const auto& stream = record->attributes[4];
  EXPECT_EQ(stream.name, "Zone.Identifier");
  EXPECT_TRUE(stream.non_resident);
  EXPECT_EQ(std::get<attribute_forms::NonResident>(stream.form).data_size, 5000u);
  EXPECT_EQ(std::get<attribute_forms::NonResident>(stream.form).highest_vcn, 7u);
  // Header 0x21 announces one length byte and two offset bytes: 0x18 clusters, then 34 56,
  // little-endian, for cluster 0x5634. The closing 0x00 ends the list.
  EXPECT_EQ(std::get<attribute_values::DataRuns>(stream.value).runs, (std::vector<DataRun>{{0x5634, 0, 0x18}}));

  // Attribute flags 0x8001 set the compressed and sparse bits and leave the encrypted bit clear,
  // hence true, false, true for the named stream.
  EXPECT_EQ(list_data_streams(*record), (std::vector<DataStreamInfo>{{std::nullopt, 26, false, false, false},
                                                                     {"Zone.Identifier", 5000, true, false, true}}));
}

// A length of 48 holds the four times and the fixed fields; 56 adds the owner and security ids, 72
// the quota and update sequence number. In the optional part each 32-bit word holds its own
// offset, so the 64-bit quota at 0x38 reads as 0x3C in the high half and 0x38 in the low.
TEST(MftRecord, StandardInformationOptionalFieldsFollowTheLength) {
  const auto short_info = StandardInformation::parse(ntfs_test::standard_information(48));
  ASSERT_TRUE(short_info);
  EXPECT_EQ(short_info->mft_modified, 1002u);
  EXPECT_FALSE(short_info->owner_id || short_info->security_id || short_info->quota_charged ||
               short_info->update_sequence_number);
  const auto mid = StandardInformation::parse(ntfs_test::standard_information(56));
  ASSERT_TRUE(mid);
  EXPECT_TRUE(mid->owner_id && mid->security_id);
  EXPECT_FALSE(mid->quota_charged);
  const auto full = StandardInformation::parse(ntfs_test::standard_information(72));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->owner_id, 0x30u);
  EXPECT_EQ(full->security_id, 0x34u);
  EXPECT_EQ(full->quota_charged, 0x3CULL << 32 | 0x38u);
  EXPECT_EQ(full->update_sequence_number, 0x44ULL << 32 | 0x40u);
  EXPECT_THAT(StandardInformation::parse(ntfs_test::standard_information(47)),
              FailsWith("NTFS boot sector requires 48 bytes, got 47"));
}

TEST(MftRecord, FileNameValue) {
  auto value = ntfs_test::file_name(0xABCD'0000'0000'0007ULL, u"a", 9);
  auto parsed = FileNameAttribute::parse(value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->parent_record_number, 7u);
  EXPECT_EQ(parsed->parent_sequence_number, 0xABCD);
  EXPECT_EQ(parsed->file_namespace, (FileNamespace{FileNamespaceKind::Unknown, 9}));

  // Byte 0x40 is the name length in UTF-16 units. Ten units need 66 + 10 × 2 = 86 bytes, more than
  // the 80 present; below 66 bytes even the fixed part is incomplete.
  value.resize(80);
  value[0x40] = 10;
  EXPECT_THAT(FileNameAttribute::parse(value), FailsWith("NTFS boot sector requires 86 bytes, got 80"));
  EXPECT_THAT(FileNameAttribute::parse(std::span(value).first(65)),
              FailsWith("NTFS boot sector requires 66 bytes, got 65"));
  EXPECT_THAT(FileNameAttribute::parse(ntfs_test::file_name(5, u"\xD800x", 1)),
              FailsWith("invalid UTF-16 file name in NTFS attribute"));
}

// One input of little-endian UTF-16 units and the UTF-8 it must give; no text means decoding must
// fail. The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
struct Utf16Row {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> text;
};

class Utf16 : public ::testing::TestWithParam<Utf16Row> {};

TEST_P(Utf16, DecodesStrictly) {
  const auto decoded = decode_utf16le(GetParam().bytes);
  if (GetParam().text) {
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *GetParam().text);
  } else {
    EXPECT_THAT(decoded, FailsWith("invalid UTF-16 file name in NTFS attribute"));
  }
}

// The zero unit's row passes an explicit length of 2, because building a std::string from the bare
// literal would stop at the zero.
INSTANTIATE_TEST_SUITE_P(Cases, Utf16,
                         ::testing::Values(Utf16Row{{}, ""}, Utf16Row{{'a', 0, 'b', 0}, "ab"},
                                           Utf16Row{{0xE9, 0x00}, "\xC3\xA9"},                              // é
                                           Utf16Row{{0x2D, 0x4E, 0x87, 0x65}, "\xE4\xB8\xAD\xE6\x96\x87"},  // 中文
                                           Utf16Row{{0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},  // U+1F600 as a pair
                                           Utf16Row{{'a', 0, 0, 0}, std::string("a\0", 2)},  // a zero unit is kept
                                           Utf16Row{{'a', 0, 'b'}, std::nullopt},            // odd length
                                           Utf16Row{{0x3D, 0xD8}, std::nullopt},            // high surrogate at the end
                                           Utf16Row{{0x3D, 0xD8, 'a', 0}, std::nullopt},    // high surrogate, no low
                                           Utf16Row{{0x00, 0xDE, 'a', 0}, std::nullopt}));  // lone low surrogate

// 0xF0 lies between two known codes and is still Unknown, so a plain range check would not do.
TEST(MftRecord, AttributeTypeCodes) {
  EXPECT_EQ(attribute_type_from_code(0x10), AttributeType::StandardInformation);
  EXPECT_EQ(attribute_type_from_code(0x80), AttributeType::Data);
  EXPECT_EQ(attribute_type_from_code(0xE0), AttributeType::Ea);
  EXPECT_EQ(attribute_type_from_code(0x100), AttributeType::LoggedUtilityStream);
  EXPECT_EQ(attribute_type_from_code(0xF0), AttributeType::Unknown);
  EXPECT_EQ(attribute_type_from_code(0x00), AttributeType::Unknown);
}

// A bad attribute name costs only the name, and name_length keeps the stored count of 2. A bad
// name inside a file name value fails the whole record instead, as the file_name_surrogate row
// shows. The letter after the escape must not be a hex digit, or it would become part of the
// escape.
TEST(MftRecord, UndecodableAttributeNameLeavesItUnnamed) {
  auto spec = sample_spec();
  spec.attributes.push_back(ntfs_test::resident(0x100, {1, 2, 3}, u"\xDC00z"));
  const auto record = MftRecord::parse(ntfs_test::record(spec), 512);
  ASSERT_THAT(record, Succeeds());
  EXPECT_FALSE(record->attributes.back().name);
  EXPECT_EQ(record->attributes.back().name_length, 2);
}

// One damage per row, applied to the bytes of a valid record (after its
// fixups, so that a patch in a sector's last two bytes is seen as is).
struct DamageRow {
  // Becomes the test's name, so it must be unique and use only letters, digits and underscores.
  std::string label;
  // Runs before the record is built, so the change gets valid fixups. This and the byte patch may
  // both be null; the test calls only those that are set.
  std::function<void(ntfs_test::RecordSpec&)> spec;
  std::function<void(std::vector<std::uint8_t>&)> bytes;
  std::string text;
};

class MftRecordDamage : public ::testing::TestWithParam<DamageRow> {};

TEST_P(MftRecordDamage, FailsWithItsText) {
  auto spec = sample_spec();
  if (GetParam().spec) GetParam().spec(spec);
  auto bytes = ntfs_test::record(spec);
  if (GetParam().bytes) GetParam().bytes(bytes);
  const auto record = MftRecord::parse(bytes, 512);
  EXPECT_THAT(record, FailsWith(GetParam().text));
}

// Attribute positions in the sample: SI at 56 (length 96), then the DOS name at 152.
constexpr std::size_t kSecondAttribute = 56 + 96;

// Several rows sit just past a limit. An update sequence array at 1020 with three entries would
// end at 1026; a first attribute at 1021 leaves three bytes, too few for a type code; a length of
// 900 from offset 152 reaches 1052. Length 16 passes the general minimum but not the 24-byte
// resident header. Turning a 48-byte resident attribute into a non-resident one demands a 64-byte
// header. Without the end marker, the zeros at 560 are read as an attribute and refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, MftRecordDamage,
    ::testing::Values(
        DamageRow{"short", nullptr, [](auto& b) { b.resize(47); }, "NTFS boot sector requires 48 bytes, got 47"},
        DamageRow{"not_sector_multiple", nullptr, [](auto& b) { b.resize(1000); },
                  "invalid NTFS file record size: 1000"},
        DamageRow{"baad", nullptr, [](auto& b) { b[0] = 'B', b[1] = 'A', b[2] = 'A', b[3] = 'D'; },
                  "invalid NTFS MFT record signature: [42, 41, 41, 44]"},
        DamageRow{"all_zero", nullptr, [](auto& b) { std::fill(b.begin(), b.end(), 0); },
                  "invalid NTFS MFT record signature: [00, 00, 00, 00]"},
        DamageRow{"usa_count_2", nullptr, [](auto& b) { put_le(b, 6, 2, 2); },
                  "invalid NTFS update sequence array: offset=48, count=2, record_size=1024"},
        DamageRow{"usa_past_end", nullptr, [](auto& b) { put_le(b, 4, 1020, 2); },
                  "invalid NTFS update sequence array: offset=1020, count=3, record_size=1024"},
        DamageRow{"fixup_sector_1", nullptr, [](auto& b) { b[1022] = 0, b[1023] = 0; },
                  "NTFS fixup mismatch at sector 1: expected=0x0002, actual=0x0000"},
        DamageRow{"fixup_sector_0", nullptr, [](auto& b) { b[510] = 0x34, b[511] = 0x12; },
                  "NTFS fixup mismatch at sector 0: expected=0x0002, actual=0x1234"},
        DamageRow{"first_attribute_at_end", nullptr, [](auto& b) { put_le(b, 0x14, 1021, 2); },
                  "invalid NTFS attribute at offset 1021, record_size=1024"},
        DamageRow{"length_below_16", nullptr, [](auto& b) { put_le(b, kSecondAttribute + 4, 8, 4); },
                  "invalid NTFS attribute at offset 152, record_size=1024"},
        DamageRow{"length_past_record", nullptr, [](auto& b) { put_le(b, kSecondAttribute + 4, 900, 4); },
                  "invalid NTFS attribute at offset 152, record_size=1024"},
        DamageRow{"resident_below_24", nullptr, [](auto& b) { put_le(b, kSecondAttribute + 4, 16, 4); },
                  "invalid NTFS attribute at offset 152, record_size=1024"},
        DamageRow{"resident_value_outside", nullptr, [](auto& b) { put_le(b, kSecondAttribute + 0x10, 200, 4); },
                  "invalid NTFS attribute at offset 152, record_size=1024"},
        DamageRow{"non_resident_below_64",
                  [](auto& s) { s.attributes = {ntfs_test::resident(kData, std::vector<std::uint8_t>(24, 0))}; },
                  [](auto& b) { b[56 + 8] = 1; }, "invalid NTFS attribute at offset 56, record_size=1024"},
        DamageRow{"mapping_pairs_outside",
                  [](auto& s) {
                    // The patch sets the mapping pairs offset, at 0x20 in the attribute, to 200,
                    // far beyond this short attribute's end though still inside the record.
                    s.attributes = {ntfs_test::non_resident(kData, {0x11, 1, 1, 0}, 512)};
                  },
                  [](auto& b) { put_le(b, 56 + 0x20, 200, 2); },
                  "invalid NTFS attribute at offset 56, record_size=1024"},
        DamageRow{"bad_run_in_record",
                  [](auto& s) {
                    // The first run takes three bytes, so the bad header 0x09, which asks for nine
                    // length bytes, lies at 56 + 64 + 3 = 123. The error counts from the record's
                    // start, not the attribute's.
                    s.attributes = {ntfs_test::non_resident(kData, {0x11, 1, 1, 0x09, 0}, 512)};
                  },
                  nullptr, "invalid NTFS data run at mapping pairs offset 123"},
        DamageRow{"no_end_marker",
                  [](auto& s) {
                    // The value is 942 bytes and the patch sets the attribute length to exactly
                    // 966, so it ends at 56 + 966 = 1022. The two bytes left cannot hold a 4-byte
                    // type or end marker, which is why the marker is also switched off.
                    s.attributes = {ntfs_test::resident(0x100, std::vector<std::uint8_t>(1024 - 56 - 2 - 24, 1))};
                    s.terminate = false;
                  },
                  [](auto& b) { put_le(b, 56 + 4, 1024 - 56 - 2, 4); },
                  "invalid NTFS attribute at offset 1022, record_size=1024"},
        DamageRow{"zero_after_last", [](auto& s) { s.terminate = false; }, nullptr,
                  "invalid NTFS attribute at offset 560, record_size=1024"},
        DamageRow{"short_standard_information",
                  [](auto& s) { s.attributes[0] = ntfs_test::resident(kSi, ntfs_test::standard_information(40)); },
                  nullptr, "NTFS boot sector requires 48 bytes, got 40"},
        DamageRow{"file_name_surrogate",
                  [](auto& s) { s.attributes[2] = ntfs_test::resident(kFn, ntfs_test::file_name(5, u"a\xDBFF", 1)); },
                  nullptr, "invalid UTF-16 file name in NTFS attribute"}),
    [](const auto& info) { return info.param.label; });

// Zero must be refused before anything is divided by it; the error names the record size, not the
// sector size.
TEST(MftRecord, RejectsAZeroSectorSize) {
  const auto record = MftRecord::parse(ntfs_test::record(sample_spec()), 0);
  EXPECT_THAT(record, FailsWith("invalid NTFS file record size: 1024"));
}

// Flag bit 0 marks a record in use and bit 1 a directory; a clear bit 0 is reported, not treated
// as an error.
TEST(MftRecord, FreeRecordParses) {
  auto spec = sample_spec();
  spec.flags = 0x0002;
  const auto record = MftRecord::parse(ntfs_test::record(spec), 512);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->in_use);
  EXPECT_TRUE(record->is_directory);
}

TEST(MftRecord, FourKibRecordsWithLargeSectors) {
  auto spec = sample_spec();
  spec.size = 4096;
  spec.sector = 4096;
  spec.usn = 0xBEEF;
  const auto record = MftRecord::parse(ntfs_test::record(spec), 4096);
  ASSERT_THAT(record, Succeeds());
  // One 4096-byte sector needs one saved entry besides the update sequence number.
  EXPECT_EQ(record->update_sequence_count, 2);
  EXPECT_EQ(record->attributes.size(), 5u);
}

TEST(MftRecord, LargeSectorsProtectedIn512ByteStrides) {
  // What mkntfs and ntfs-3g write on 4 KiB sectors: nine USA entries.
  auto spec = sample_spec();
  spec.size = 4096;
  // This is the stride used to protect the bytes, while parse is told the volume's sector size of
  // 4096. Eight strides plus the number itself make nine entries.
  spec.sector = 512;
  auto bytes = ntfs_test::record(spec);
  const auto record = MftRecord::parse(bytes, 4096);
  ASSERT_THAT(record, Succeeds());
  EXPECT_EQ(record->update_sequence_count, 9);
  EXPECT_EQ(record->bytes[510], 0);
  EXPECT_EQ(record->attributes.size(), 5u);

  // Offset 2046 is the low byte of the check value ending the fourth stride, so 0x0002 becomes
  // 0x0077. The error counts 512-byte strides from 0, hence sector 3.
  bytes[4 * 512 - 2] = 0x77;
  EXPECT_THAT(MftRecord::parse(bytes, 4096),
              FailsWith("NTFS fixup mismatch at sector 3: expected=0x0002, actual=0x0077"));
  // A count that fits neither the sector size nor 512-byte strides.
  put_le(bytes, 6, 5, 2);
  EXPECT_THAT(MftRecord::parse(bytes, 4096),
              FailsWith("invalid NTFS update sequence array: offset=48, count=5, record_size=4096"));
  // With 512-byte sectors a count of 9 is simply wrong for a 1 KiB record.
  auto small = ntfs_test::record(sample_spec());
  put_le(small, 6, 9, 2);
  EXPECT_THAT(MftRecord::parse(small, 512),
              FailsWith("invalid NTFS update sequence array: offset=48, count=9, record_size=1024"));
}

// An MFT image: the boot sector at the volume start, records from cluster 4.
std::vector<std::uint8_t> volume(std::size_t records, std::size_t prefix = 0) {
  // 16384 is cluster 4 at 8 sectors of 512 bytes per cluster, which is where the boot sector
  // places the MFT.
  std::vector<std::uint8_t> bytes(prefix + 16384 + records * 1024, 0);
  const auto boot = ntfs_test::boot_sector();
  std::copy(boot.begin(), boot.end(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix));
  for (std::size_t i = 0; i < records; ++i) {
    auto spec = sample_spec();
    spec.number = static_cast<std::uint32_t>(i);
    const auto r = ntfs_test::record(spec);
    std::copy(r.begin(), r.end(), bytes.begin() + static_cast<std::ptrdiff_t>(prefix + 16384 + i * 1024));
  }
  return bytes;
}

// Patches the record size code at 0x40 and the MFT's cluster at 0x30. The code is signed: 0xF6 is
// -10, which gives 2^10 = 1024 bytes. The result is dereferenced unchecked, so use it only with
// values the boot sector parser accepts; impossible sizes and positions are refused later, by
// read_mft_records.
NtfsBootSector boot_with(std::uint8_t record_code = 0xF6, std::uint64_t mft_lcn = 4) {
  auto bytes = ntfs_test::boot_sector();
  bytes[0x40] = record_code;
  put_le(bytes, 0x30, mft_lcn, 8);
  return *NtfsBootSector::parse(bytes);
}

TEST(ReadMftRecords, ReadsInOrderBehindAVolumeOffset) {
  const std::size_t prefix = 1 << 20;
  const core::MemoryBlockSource source(volume(6, prefix));
  const auto boot = read_boot_sector(source, prefix);
  ASSERT_TRUE(boot);
  const auto records = read_mft_records(source, *boot, prefix, 6);
  ASSERT_THAT(records, Succeeds());
  ASSERT_EQ(records->size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ((*records)[i].record_number, i);

  // The same volume without a prefix must give equal records, so nothing in them may depend on the
  // absolute position.
  const core::MemoryBlockSource plain(volume(6));
  EXPECT_EQ(*read_mft_records(plain, *boot, 0, 6), *records);
}

TEST(ReadMftRecords, CountZeroReadsNothingButStillChecksGeometry) {
  const core::MemoryBlockSource empty(std::vector<std::uint8_t>(512, 0));
  const auto none = read_mft_records(empty, boot_with(), 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // 0x80 is -128 as a signed byte, and 2^128 bytes fits no 64-bit size.
  EXPECT_THAT(read_mft_records(empty, boot_with(0x80), 0, 0),
              FailsWith("unsupported NTFS file record size code: -128"));
  // 2^60 clusters of 4096 bytes make 2^72, past 64 bits. In the next case the MFT offset fits, but
  // adding the volume offset overflows.
  EXPECT_THAT(read_mft_records(empty, boot_with(0xF6, std::uint64_t{1} << 60), 0, 0),
              FailsWith("computed NTFS offset overflows u64"));
  EXPECT_THAT(read_mft_records(empty, boot_with(), ~std::uint64_t{0} - 100, 0),
              FailsWith("computed NTFS offset overflows u64"));
}

TEST(ReadMftRecords, AllOrNothing) {
  auto bytes = volume(6);
  std::fill_n(bytes.begin() + 16384 + 3 * 1024, 1024, 0);  // record 3 zeroed
  const core::MemoryBlockSource source(bytes);
  const auto boot = boot_with();
  // Reading three records stops before the damaged one; reading six returns only the error, not
  // the three good records.
  EXPECT_EQ(read_mft_records(source, boot, 0, 3)->size(), 3u);
  // The error names the record and where it lies.
  EXPECT_THAT(read_mft_records(source, boot, 0, 6),
              FailsWith("invalid NTFS MFT record signature: [00, 00, 00, 00] (MFT record 3 at byte 19456)"));
  // Code 0 gives one-byte records, which no record can fill.
  EXPECT_THAT(read_mft_records(source, boot_with(0x00), 0, 2),
              FailsWith("NTFS boot sector requires 48 bytes, got 1 (MFT record 0 at byte 16384)"));
}

TEST(ReadMftRecords, RefusesWhatTheSourceCannotHoldBeforeAllocating) {
  const core::MemoryBlockSource source(volume(6));  // 16384 + 6 × 1024 bytes
  const auto boot = boot_with();
  EXPECT_EQ(read_mft_records(source, boot, 0, 6)->size(), 6u);
  // Seven records would end at 23552, one record past the 22528 bytes of the source.
  EXPECT_THAT(
      read_mft_records(source, boot, 0, 7),
      FailsWith("NTFS MFT read of 7 records of 1024 bytes at offset 16384 exceeds the source size of 22528 bytes"));
  // The record count of a stream id (k × 2^48 + record).
  const std::size_t stream_count = (std::size_t{1} << 48) + 78;
  EXPECT_THAT(
      read_mft_records(source, boot, 0, stream_count),
      FailsWith("NTFS MFT read of 281474976710734 records of 1024 bytes at offset 16384 exceeds the source size of "
                "22528 bytes"));
  // count × size overflows 64 bits.
  EXPECT_TRUE(
      std::holds_alternative<ntfs_errors::MftBeyondSource>(read_mft_records(source, boot, 0, SIZE_MAX).error().kind));
  // A record size of 2^63 from code -63.
  EXPECT_THAT(
      read_mft_records(source, boot_with(0xC1), 0, 1),
      FailsWith("NTFS MFT read of 1 records of 9223372036854775808 bytes at offset 16384 exceeds the source size of "
                "22528 bytes"));
}

TEST(ReadMftRecords, HugeRecordSizeIsJudgedFromItsHeader) {
  // Code -40: 1 TiB records on a 2 TiB source. No such record can pass the
  // update sequence check, whose count is 16 bits.
  const auto head = volume(1);
  // A 2 TiB source holding only the volume's head.
  data_recovery::testing::SparseSource source(std::uint64_t{1} << 41);
  source.place(0, head);
  // The read of 2^40 bytes from 16384 fits in 2^41, so the source size check lets it pass. With
  // 512-byte sectors the array would need 2^31 + 1 entries, and the stored count of 3 is refused.
  const auto records = read_mft_records(source, boot_with(0xD8), 0, 1);
  EXPECT_THAT(records, FailsWith("invalid NTFS update sequence array: offset=48, count=3, record_size=1099511627776"));
  // The refusal must come from a small header read; no single read may exceed one sector, let
  // alone approach the record size.
  EXPECT_LE(source.log.largest(), 512u);

  // The same with a signature that is not FILE reports the signature first.
  auto zero_head = head;
  // Clears only the F of the signature; the count is still wrong, so this fixes the order of the
  // two checks.
  zero_head[16384] = 0;
  data_recovery::testing::SparseSource unsigned_source(std::uint64_t{1} << 41);
  unsigned_source.place(0, zero_head);
  EXPECT_THAT(read_mft_records(unsigned_source, boot_with(0xD8), 0, 1),
              FailsWith("invalid NTFS MFT record signature: [00, 49, 4c, 45]"));
}

}  // namespace
