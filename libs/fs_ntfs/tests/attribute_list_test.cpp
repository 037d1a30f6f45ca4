// Files whose attributes continue in extension records: the attribute list,
// the unnamed stream gathered over several records, what is recovered when a
// part cannot be found, and the records read one by one by their position.
#include "data_recovery/fs_ntfs/attribute_list.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "data_recovery/core/sha256.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"
#include "ntfs_test_bytes.hpp"

namespace {

using data_recovery::testing::FailsWith;
using data_recovery::testing::HasValue;
using data_recovery::testing::Succeeds;

using namespace data_recovery;
using namespace data_recovery::fs_ntfs;
using Bytes = std::vector<std::uint8_t>;
using ntfs_test::put_le;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint32_t kSi = 0x10;
constexpr std::uint32_t kList = 0x20;
constexpr std::uint32_t kFn = 0x30;
constexpr std::uint32_t kData = 0x80;

NtfsBootSector boot_4k() {
  auto bytes = ntfs_test::boot_sector();  // 512-byte sectors, 8 per cluster, MFT at cluster 4, 1 KiB records
  return *NtfsBootSector::parse(bytes);
}

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13) ^ (i >> 11));
  return bytes;
}

Bytes slice(const Bytes& bytes, std::uint64_t at, std::uint64_t n) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One attribute list entry of 32 bytes, unnamed.
Bytes list_entry(std::uint32_t type, std::uint64_t vcn, std::uint64_t reference, std::uint16_t id) {
  Bytes e(32, 0);
  put_le(e, 0x00, type, 4);
  put_le(e, 0x04, 32, 2);
  e[0x07] = 0x1A;
  put_le(e, 0x08, vcn, 8);
  put_le(e, 0x10, reference, 8);
  put_le(e, 0x18, id, 2);
  return e;
}

// A non-resident unnamed $DATA attribute holding the stretch from `lowest_vcn`.
Bytes extent(const Bytes& runs, std::uint64_t data_size, std::uint64_t lowest_vcn, std::uint16_t id) {
  auto a = ntfs_test::non_resident(kData, runs, data_size);
  put_le(a, 0x0E, id, 2);
  put_le(a, 0x10, lowest_vcn, 8);
  return a;
}

MftRecord parsed(const ntfs_test::RecordSpec& spec) {
  const auto r = MftRecord::parse(ntfs_test::record(spec), 512);
  EXPECT_THAT(r, Succeeds());
  return r.value_or(MftRecord{});
}

constexpr std::uint64_t kBase = 40;
constexpr std::uint64_t kBaseReference = (std::uint64_t{1} << 48) | kBase;

// Record 40: its attribute list puts virtual clusters 0..3 of the stream in
// itself (4 clusters at LCN 10) and 4..7 in record 41 (4 clusters at LCN 20).
MftRecord base_record(Bytes list, std::uint64_t own_lowest_vcn = 0) {
  ntfs_test::RecordSpec spec;
  spec.number = kBase;
  spec.attributes = {ntfs_test::resident(kSi, ntfs_test::standard_information(72)),
                     ntfs_test::resident(kList, list, u"", 0, 1),
                     extent({0x11, 0x04, 0x0A, 0x00}, 8 * kCluster, own_lowest_vcn, 2)};
  return parsed(spec);
}

Bytes two_part_list() {
  return concat(concat(list_entry(kSi, 0, kBaseReference, 0), list_entry(kData, 0, kBaseReference, 2)),
                list_entry(kData, 4, (std::uint64_t{1} << 48) | 41, 0));
}

MftRecord extension_record(std::uint64_t base_reference, std::uint64_t lowest_vcn = 4) {
  ntfs_test::RecordSpec spec;
  spec.number = 41;
  spec.base = base_reference;
  spec.attributes = {extent({0x11, 0x04, 0x14, 0x00}, 0, lowest_vcn, 0)};
  return parsed(spec);
}

struct Outcome {
  Bytes bytes;
  std::vector<MissingBytes> missing;
  std::string error;
};

Outcome recover(const core::BlockSource& source, const MftRecord& record, std::uint64_t number,
                const MftRecordLookup& lookup) {
  Outcome out;
  const auto stream = gather_unnamed_data(source, boot_4k(), 0, record, number, lookup);
  if (!stream) {
    out.error = stream.error().display();
    return out;
  }
  if (auto done = extract_stream_into(source, boot_4k(), 0, *stream, out.bytes, out.missing); !done) {
    out.error = done.error().display();
  }
  return out;
}

TEST(AttributeList, ParsesEntriesAndRefusesOnesThatDoNotFit) {
  Bytes named = list_entry(kData, 7, (std::uint64_t{3} << 48) | 70, 5);
  put_le(named, 0x04, 40, 2);
  named.resize(40, 0);
  named[0x06] = 3;
  const auto name = ntfs_test::utf16(u"ads");
  std::copy(name.begin(), name.end(), named.begin() + 0x1A);
  const Bytes list = concat(concat(list_entry(kSi, 0, kBaseReference, 0), named), Bytes(8, 0));
  const auto entries = parse_attribute_list(list);
  ASSERT_THAT(entries, Succeeds());
  ASSERT_EQ(entries->size(), 2u);  // an entry of length 0 ends the list
  EXPECT_EQ((*entries)[1], (AttributeListEntry{kData, 7, (std::uint64_t{3} << 48) | 70, 5, "ads"}));
  EXPECT_EQ((*entries)[1].record_number(), 70u);

  struct Bad {
    std::string label;
    Bytes bytes;
    std::string error;
  };
  Bytes short_entry = list_entry(kData, 0, kBaseReference, 0);
  put_le(short_entry, 0x04, 16, 2);
  Bytes long_entry = list_entry(kData, 0, kBaseReference, 0);
  put_le(long_entry, 0x04, 64, 2);
  for (const auto& bad : std::vector<Bad>{
           {"shorter_than_its_header", short_entry, "invalid NTFS attribute list entry at offset 0"},
           {"past_the_end", concat(list_entry(kSi, 0, kBaseReference, 0), long_entry),
            "invalid NTFS attribute list entry at offset 32"},
           {"cut_inside_the_length", Bytes{0x10, 0, 0, 0, 32}, "invalid NTFS attribute list entry at offset 0"}}) {
    SCOPED_TRACE(bad.label);
    const auto result = parse_attribute_list(bad.bytes);
    EXPECT_THAT(result, FailsWith(bad.error));
  }
}

// The stream of record 40 in every state its second part can be in: found,
// unreadable, belonging to another file, or never named by a list. What cannot
// be found is zeros and named as missing; nothing is cut short.
TEST(AttributeList, GathersTheStreamAndNamesWhatIsMissing) {
  const Bytes disk = pattern(1 << 20);
  const core::MemoryBlockSource source(disk);
  const Bytes first = slice(disk, 10 * kCluster, 4 * kCluster);
  const Bytes second = slice(disk, 20 * kCluster, 4 * kCluster);
  const Bytes zeros(4 * kCluster, 0);
  const std::vector<MissingBytes> second_half{{4 * kCluster, 4 * kCluster}};
  const auto gives = [](std::expected<MftRecord, NtfsError> r) { return [r](std::uint64_t) { return r; }; };
  const MftRecordLookup unreadable =
      gives(std::unexpected(NtfsError{ntfs_errors::InvalidMftSignature{{0, 0, 0, 0}}, MftPlace{41, 58368}}));

  struct Row {
    std::string label;
    MftRecord record;
    MftRecordLookup lookup;
    Outcome want;
  };
  ntfs_test::RecordSpec lone;
  lone.number = kBase;
  lone.attributes = {extent({0x11, 0x04, 0x0A, 0x00}, 8 * kCluster, 0, 2)};
  ntfs_test::RecordSpec no_runs = lone;
  no_runs.attributes = {extent({0x00}, 3000, 0, 2)};
  const auto first_elsewhere =
      concat(list_entry(kData, 0, (std::uint64_t{1} << 48) | 41, 0), list_entry(kData, 4, kBaseReference, 2));
  const std::vector<Row> rows{
      {"whole", base_record(two_part_list()), gives(extension_record(kBaseReference)), {concat(first, second), {}, ""}},
      {"extension_unreadable", base_record(two_part_list()), unreadable, {concat(first, zeros), second_half, ""}},
      {"extension_of_another_file",
       base_record(two_part_list()),
       gives(extension_record((std::uint64_t{1} << 48) | 39)),
       {concat(first, zeros), second_half, ""}},
      {"extension_reused_since",
       base_record(two_part_list()),
       gives(extension_record((std::uint64_t{2} << 48) | kBase)),
       {concat(first, zeros), second_half, ""}},
      {"extension_holds_another_stretch",
       base_record(two_part_list()),
       gives(extension_record(kBaseReference, 6)),
       {concat(first, zeros), second_half, ""}},
      // Without a list the runs stop at cluster 4 of 8: the rest is missing.
      {"runs_short_of_the_size", parsed(lone), unreadable, {concat(first, zeros), second_half, ""}},
      {"no_runs_at_all", parsed(no_runs), unreadable, {Bytes(3000, 0), {{0, 3000}}, ""}},
      // The stretch that carries the sizes is in a record that cannot be read.
      {"start_unreadable",
       base_record(first_elsewhere, 4),
       unreadable,
       {{}, {}, "invalid NTFS MFT record signature: [00, 00, 00, 00] (MFT record 41 at byte 58368)"}},
      {"extension_record_chosen",
       extension_record(kBaseReference),
       unreadable,
       {{}, {}, "NTFS MFT record 40 is an extension record of record 40, not a file"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const Outcome got = recover(source, row.record, kBase, row.lookup);
    EXPECT_EQ(got.error, row.want.error);
    EXPECT_EQ(got.bytes.size(), row.want.bytes.size());
    EXPECT_TRUE(got.bytes == row.want.bytes);
    EXPECT_EQ(got.missing, row.want.missing);
  }
}

// Records read one by one: past the source, and on unreadable sectors, the
// error says what failed and where, never that the signature was bad.
TEST(ReadMftRecord, ErrorsNameTheRecordAndItsPlace) {
  Bytes bytes(16384 + 6 * 1024, 0);
  const auto boot_bytes = ntfs_test::boot_sector();
  std::copy(boot_bytes.begin(), boot_bytes.end(), bytes.begin());
  for (std::size_t i = 0; i < 6; ++i) {
    ntfs_test::RecordSpec spec;
    spec.number = static_cast<std::uint32_t>(i);
    spec.attributes = {ntfs_test::resident(kFn, ntfs_test::file_name(5, u"f", 1))};
    const auto r = ntfs_test::record(spec);
    std::copy(r.begin(), r.end(), bytes.begin() + 16384 + static_cast<std::ptrdiff_t>(i * 1024));
  }
  const auto boot = boot_4k();
  const core::MemoryBlockSource whole(bytes);
  const auto four = read_mft_record(whole, boot, 0, 4);
  EXPECT_THAT(four, HasValue((*read_mft_records(whole, boot, 0, 6))[4]));

  const std::uint64_t record3 = 16384 + 3 * 1024;
  const std::string io = core::ReadError::io(5).display();
  struct Row {
    std::string label;
    std::uint64_t bad_from, bad_to;
    bool silent;
    std::string error;  // of reading records 0..5 in one walk, and of record 3 alone
  };
  for (const auto& row : std::vector<Row>{
           {"second_sector_unreadable", record3 + 512, record3 + 1024, false, io + " (MFT record 3 at byte 19456)"},
           {"whole_record_unreadable", record3, record3 + 1024, false, io + " (MFT record 3 at byte 19456)"},
           {"second_sector_delivers_nothing", record3 + 512, record3 + 1024, true,
            "NTFS MFT record could be read only in part: 512 of 1024 bytes (MFT record 3 at byte 19456)"}}) {
    SCOPED_TRACE(row.label);
    // A read that runs into the stretch stops short, as pread does on a failing
    // disk; one that starts there fails (or, when silent, delivers nothing).
    data_recovery::testing::ScriptedSource source(bytes);
    source.unreadable = {{row.bad_from, row.bad_to}};
    source.unreadable_delivers_nothing = row.silent;
    EXPECT_THAT(read_mft_records(source, boot, 0, 6), FailsWith(row.error));
    EXPECT_THAT(read_mft_record(source, boot, 0, 3), FailsWith(row.error));
    EXPECT_TRUE(read_mft_records(source, boot, 0, 3));
  }
  EXPECT_THAT(read_mft_record(whole, boot, 0, 6),
              FailsWith("NTFS MFT record 6 at byte 22528 lies beyond the source size of 22528 bytes"));
  EXPECT_THAT(read_mft_record(whole, boot, 0, std::uint64_t{1} << 62), FailsWith("computed NTFS offset overflows u64"));
}

// The header's record number against the position: only a present, non-zero
// number that differs is a disagreement.
TEST(ReadMftRecord, RecordNumberCrossCheck) {
  struct Row {
    std::string label;
    std::uint16_t usa_offset;
    std::uint32_t header_number;
    std::uint64_t position;
    bool disagrees;
  };
  for (const auto& row : std::vector<Row>{{"same", 48, 70, 70, false},
                                          {"other", 48, 71, 70, true},
                                          {"zero_as_mkntfs_leaves_it", 48, 0, 17, false},
                                          {"no_field_before_xp", 42, 71, 70, false},
                                          {"low_32_bits", 48, 5, (std::uint64_t{1} << 32) + 5, false}}) {
    SCOPED_TRACE(row.label);
    MftRecord r;
    r.update_sequence_offset = row.usa_offset;
    r.record_number = row.header_number;
    EXPECT_EQ(record_number_disagrees(r, row.position), row.disagrees);
  }
}

// The ntfs-3g volume whose fragmented files keep their names and later runs in
// extension records behind a non-resident attribute list: every file against
// icat and against the bytes written.
TEST(AttributeList, Ntfs3gVolumeMatchesIcat) {
  const std::string images = std::string(DR_SOURCE_DIR) + "/fixtures/images/";
  auto source = core::FileBlockSource::open(images + "ntfs_attrlist.img");
  ASSERT_TRUE(source);
  const auto boot = read_boot_sector(*source, 0);
  ASSERT_TRUE(boot);
  const auto records = read_mft_records(*source, *boot, 0, 75);
  ASSERT_THAT(records, Succeeds());
  std::map<std::string, std::string> originals;
  {
    std::ifstream in(images + "ntfs_attrlist.original.sha256");
    for (std::string digest, name; in >> digest >> name;) originals[name] = digest;
  }
  const MftRecordLookup direct = [&](std::uint64_t n) { return read_mft_record(*source, *boot, 0, n); };

  std::ifstream icat(images + "ntfs_attrlist.icat.sha256");
  std::size_t files = 0, listed_files = 0;
  for (std::string line; std::getline(icat, line);) {
    std::istringstream fields(line);
    std::uint64_t record = 0, size = 0;
    std::string digest, path;
    fields >> record >> size >> digest;
    std::getline(fields >> std::ws, path);
    SCOPED_TRACE(line);
    const auto stream = gather_unnamed_data(*source, *boot, 0, (*records)[record], record, direct);
    ASSERT_THAT(stream, Succeeds());
    Bytes bytes;
    std::vector<MissingBytes> missing;
    ASSERT_TRUE(extract_stream_into(*source, *boot, 0, *stream, bytes, missing));
    if (missing.empty()) {
      EXPECT_EQ(bytes.size(), size);
      EXPECT_EQ(core::sha256_hex(bytes), digest);
    } else {
      // The deleted file: ntfs-3g rewrote its list without the extension that
      // held its later runs. icat gives what the list still reaches and stops;
      // here that much is the same and the rest is zeros, named as missing.
      EXPECT_EQ(path, "$OrphanFiles/OrphanFile-68");
      EXPECT_EQ(missing, (std::vector<MissingBytes>{{size, bytes.size() - size}}));
      EXPECT_EQ(core::sha256_hex(std::span(bytes).first(size)), digest);
      EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(size), bytes.end(),
                              [](std::uint8_t b) { return b == 0; }));
    }
    const auto name = path.substr(path.rfind('/') + 1);
    if (const auto it = originals.find(name); it != originals.end()) {
      EXPECT_EQ(core::sha256_hex(bytes), it->second);
      EXPECT_TRUE(missing.empty());
      ++listed_files;
    }
    ++files;
  }
  EXPECT_GE(files, 12u);
  EXPECT_EQ(listed_files, 3u);  // small.txt and the two woven files that were kept
  // The woven files' lists point to extension records past their own; each of
  // those is read directly and is no file of its own.
  for (std::uint64_t n = 69; n <= 74; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE((*records)[n].is_extension());
    EXPECT_EQ(*read_mft_record(*source, *boot, 0, n), (*records)[n]);
    const auto stream = gather_unnamed_data(*source, *boot, 0, (*records)[n], n, direct);
    ASSERT_FALSE(stream);
    EXPECT_TRUE(std::holds_alternative<ntfs_errors::ExtensionRecord>(stream.error().kind));
  }
}

}  // namespace
