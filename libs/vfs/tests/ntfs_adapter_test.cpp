#include "data_recovery/vfs/ntfs_adapter.hpp"

#include <gtest/gtest.h>

namespace {

using namespace data_recovery;
using fs_ntfs::FileNamespace;
using fs_ntfs::MftRecord;
using fs_ntfs::NtfsAttribute;
using vfs::VfsEntry;
using vfs::VfsEntryKind;
using vfs::VfsEntryStatus;

constexpr std::uint64_t kStep = std::uint64_t{1} << 48;

NtfsAttribute name_attribute(std::string name, std::uint64_t parent, std::uint8_t name_space,
                             std::uint64_t real_size = 0, std::uint64_t time = 500) {
  fs_ntfs::FileNameAttribute fn;
  fn.name = std::move(name);
  fn.parent_reference = (std::uint64_t{7} << 48) | parent;
  fn.parent_record_number = parent;
  fn.parent_sequence_number = 7;
  fn.created = time;
  fn.modified = time + 1;
  fn.mft_modified = time + 2;
  fn.accessed = time + 3;
  fn.real_size = real_size;
  fn.allocated_size = real_size + 100;
  fn.file_namespace = FileNamespace::from_byte(name_space);
  NtfsAttribute a;
  a.type_code = 0x30;
  a.attribute_type = fs_ntfs::AttributeType::FileName;
  a.value = fn;
  return a;
}

NtfsAttribute info_attribute(std::uint64_t time) {
  fs_ntfs::StandardInformation si;
  si.created = time;
  si.modified = time + 1;
  si.mft_modified = time + 2;
  si.accessed = time + 3;
  NtfsAttribute a;
  a.type_code = 0x10;
  a.attribute_type = fs_ntfs::AttributeType::StandardInformation;
  a.value = si;
  return a;
}

NtfsAttribute data_attribute(std::optional<std::string> name, std::uint32_t length) {
  NtfsAttribute a;
  a.type_code = 0x80;
  a.attribute_type = fs_ntfs::AttributeType::Data;
  a.name = std::move(name);
  a.form = fs_ntfs::attribute_forms::Resident{length, 24, 0};
  a.value = fs_ntfs::attribute_values::Resident{std::vector<std::uint8_t>(length, 0)};
  return a;
}

MftRecord record(std::uint32_t number, std::vector<NtfsAttribute> attributes, bool in_use = true,
                 bool directory = false, std::uint16_t sequence = 1) {
  MftRecord r;
  r.record_number = number;
  r.sequence_number = sequence;
  r.in_use = in_use;
  r.is_directory = directory;
  r.attributes = std::move(attributes);
  return r;
}

// The entries of records at the positions their header numbers name, the way
// the tests below write them.
std::vector<VfsEntry> entries_of(const std::vector<MftRecord>& records) {
  vfs::NtfsEntryMapper mapper;
  for (const auto& r : records) mapper.add(r.record_number, r);
  return mapper.finish();
}
vfs::VfsTree tree_of(const std::vector<MftRecord>& records) { return vfs::VfsTree::build(entries_of(records)); }

TEST(NtfsAdapter, FileEntryFields) {
  const std::vector<MftRecord> records{
      record(40, {info_attribute(1000), name_attribute("a.txt", 5, 1, 20)}, false, false, 9)};
  const auto entries = entries_of(records);
  ASSERT_EQ(entries.size(), 1u);
  VfsEntry expected;
  expected.id = 40;
  expected.parent = 5;
  expected.name = "a.txt";
  expected.kind = VfsEntryKind::File;
  expected.status = VfsEntryStatus::Deleted;
  expected.size = 20;
  expected.created = 1000;
  expected.modified = 1001;
  expected.changed = 1002;
  expected.accessed = 1003;
  expected.origin = vfs::origin::Ntfs{40, 9};
  EXPECT_EQ(entries[0], expected);
}

struct NameRow {
  std::string label;
  std::vector<std::pair<std::string, std::uint8_t>> names;  // in attribute order
  std::string chosen;
};

class NtfsAdapterName : public ::testing::TestWithParam<NameRow> {};

TEST_P(NtfsAdapterName, ChoosesByNamespaceRank) {
  std::vector<NtfsAttribute> attributes;
  for (const auto& [name, ns] : GetParam().names) attributes.push_back(name_attribute(name, 5, ns));
  const std::vector<MftRecord> records{record(40, attributes)};
  const auto entries = entries_of(records);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, GetParam().chosen);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NtfsAdapterName,
    ::testing::Values(NameRow{"win32_over_dos", {{"PROGRA~1", 2}, {"Program Files", 1}}, "Program Files"},
                      NameRow{"posix_over_dos", {{"SHORT~1", 2}, {"posix name", 0}}, "posix name"},
                      NameRow{"first_of_two_win32", {{"first", 1}, {"second", 1}}, "first"},
                      NameRow{"win32_and_dos_ties_win32", {{"both", 3}, {"long", 1}}, "both"},
                      NameRow{"win32_over_posix", {{"posix", 0}, {"win", 1}}, "win"},
                      NameRow{"dos_over_unknown", {{"odd", 7}, {"DOS", 2}}, "DOS"},
                      NameRow{"unknown_alone", {{"odd", 200}}, "odd"}),
    [](const auto& info) { return info.param.label; });

TEST(NtfsAdapter, RootDirectoriesAndTimestampsFromTheName) {
  const std::vector<MftRecord> records{
      record(5, {info_attribute(10), name_attribute(".", 5, 3)}, true, true),
      record(64, {name_attribute("Documents", 5, 1, 0, 700)}, true, true),
      record(70, {info_attribute(20), name_attribute("a.txt", 64, 1, 3)}),
  };
  const auto entries = entries_of(records);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_FALSE(entries[0].parent);  // the root names itself as parent
  EXPECT_FALSE(entries[1].size);    // directories show no size
  // No $STANDARD_INFORMATION: the chosen name's times.
  EXPECT_EQ(entries[1].created, 700u);
  EXPECT_EQ(entries[1].changed, 702u);
  EXPECT_EQ(entries[1].accessed, 703u);

  const auto tree = tree_of(records);
  EXPECT_EQ(tree.flattened(), (std::vector<std::pair<vfs::VfsNodeId, std::string>>{
                                  {5, "/."}, {64, "/./Documents"}, {70, "/./Documents/a.txt"}}));
}

TEST(NtfsAdapter, NamedStreamsSitBesideTheirFile) {
  auto file = record(77, {name_attribute("with-stream.txt", 64, 1, 12), data_attribute(std::nullopt, 12),
                          data_attribute("Zone.Identifier", 26), data_attribute("extra", 7)});
  auto dir = record(64, {name_attribute("Documents", 5, 1), data_attribute("meta", 3)}, true, true);
  const std::vector<MftRecord> records{dir, file};
  const auto entries = entries_of(records);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].id, 64 + kStep);
  EXPECT_EQ(entries[1].name, "Documents:meta");
  EXPECT_EQ(entries[1].kind, VfsEntryKind::File);  // a directory's stream is a file
  EXPECT_EQ(entries[1].parent, 5u);
  const VfsEntry& zone = entries[3];
  EXPECT_EQ(zone.id, 77 + kStep);  // the unnamed stream does not count
  EXPECT_EQ(zone.parent, 64u);
  EXPECT_EQ(zone.name, "with-stream.txt:Zone.Identifier");
  EXPECT_EQ(zone.size, 26u);
  EXPECT_EQ(zone.status, VfsEntryStatus::Allocated);
  EXPECT_FALSE(zone.created || zone.modified || zone.changed || zone.accessed);
  EXPECT_EQ(zone.origin, (vfs::VfsOrigin{vfs::origin::Ntfs{77, 1}}));
  EXPECT_EQ(entries[4].id, 77 + 2 * kStep);
  EXPECT_EQ(entries[4].name, "with-stream.txt:extra");

  const auto tree = tree_of(records);
  // Documents is an orphan here (record 5 was not read); its streams sit beside it.
  EXPECT_EQ(tree.orphans(), (std::vector<vfs::VfsNodeId>{64, 64 + kStep}));
  EXPECT_EQ(tree.path_for(77 + 2 * kStep), "/$ORPHANS/Documents/with-stream.txt:extra");
}

TEST(NtfsAdapter, WhatIsLeftOutAndWhatIsKept) {
  const std::vector<MftRecord> records{
      // An extension record: a data stream but no name, so nothing at all.
      record(30, {info_attribute(1), data_attribute("lost", 4)}),
      // The size is the unnamed stream's, not the one the name records
      // (drivers do not keep that current)...
      record(31, {name_attribute("sized.bin", 5, 1, 99), data_attribute(std::nullopt, 12)}),
      // ...which stands in only where the record has no $DATA at all.
      record(34, {name_attribute("no-data.bin", 5, 1, 99), data_attribute("named-only", 3)}),
      // Two records at the same position: the later wins in the tree.
      record(32, {name_attribute("old", 5, 1)}),
      record(32, {name_attribute("new", 5, 1)}, false),
      // A deleted file keeps its parent; a parent beyond the scan makes an orphan.
      record(33, {name_attribute("lost.txt", 4000, 1, 4096)}, false),
      record(5, {name_attribute(".", 5, 3)}, true, true, 7),
  };
  const auto entries = entries_of(records);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].id, 31u);
  EXPECT_EQ(entries[0].size, 12u);
  EXPECT_EQ(entries[1].id, 34u);
  EXPECT_EQ(entries[1].size, 99u);
  EXPECT_EQ(entries[2].size, 3u);  // the named stream's own size
  const auto tree = tree_of(records);
  EXPECT_EQ(tree.entry(32)->name, "new");
  EXPECT_EQ(tree.entry(32)->status, VfsEntryStatus::Deleted);
  EXPECT_EQ(tree.orphans(), (std::vector<vfs::VfsNodeId>{33}));
  EXPECT_EQ(tree.path_for(33), "/$ORPHANS/lost.txt");
  EXPECT_EQ(tree.entry(33)->status, VfsEntryStatus::Deleted);  // the tree does not change it
  EXPECT_EQ(tree.path_for(32), "/./new");
}

// A record's id is its position in the MFT. The number in its header only
// cross-checks it: altered, repeated or zero (older Windows writes none), it
// neither moves nor merges entries.
TEST(NtfsAdapter, IdsArePositionsWhateverTheHeaderSays) {
  struct Row {
    std::string label;
    std::vector<std::uint32_t> header_numbers;  // of the records at positions 40, 41, 42
  };
  const std::vector<Row> rows{
      {"own_numbers", {40, 41, 42}}, {"swapped", {41, 40, 42}}, {"repeated", {40, 40, 40}}, {"zero", {0, 0, 0}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<MftRecord> records;
    for (std::size_t i = 0; i < 3; ++i) {
      records.push_back(record(row.header_numbers[i], {name_attribute("f" + std::to_string(i), 5, 1, i)}));
    }
    std::vector<VfsEntry> entries;
    {
      vfs::NtfsEntryMapper mapper;
      for (std::size_t i = 0; i < records.size(); ++i) mapper.add(40 + i, records[i]);
      entries = mapper.finish();
    }
    ASSERT_EQ(entries.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(entries[i].id, 40 + i);
      EXPECT_EQ(entries[i].name, "f" + std::to_string(i));
      EXPECT_EQ(entries[i].origin, (vfs::VfsOrigin{vfs::origin::Ntfs{40 + i, 1}}));
    }
    // The list form takes record i of the list as MFT record i.
    const auto listed = vfs::entries_from_ntfs_records(records);
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[2].id, 2u);
  }
}

NtfsAttribute attribute_list_attribute() {
  NtfsAttribute a;
  a.type_code = 0x20;
  a.attribute_type = fs_ntfs::AttributeType::AttributeList;
  a.value = fs_ntfs::attribute_values::Resident{};
  return a;
}

MftRecord extension_of(std::uint32_t number, std::uint64_t base, std::uint16_t base_sequence,
                       std::vector<NtfsAttribute> attributes, bool in_use = true) {
  MftRecord r = record(number, std::move(attributes), in_use);
  r.base_record_reference = (std::uint64_t{base_sequence} << 48) | base;
  return r;
}

// Files whose attributes continue in extension records: each is listed once,
// under its base record, with its name and named streams wherever they live;
// an extension record is never an entry, and one reused by another file (its
// base reference carries an older sequence number) adds nothing.
TEST(NtfsAdapter, ExtensionRecordsJoinTheirBaseRecord) {
  struct Row {
    std::string label;
    std::vector<MftRecord> records;
    std::vector<std::pair<vfs::VfsNodeId, std::string>> listing;
  };
  const auto dir = record(5, {name_attribute(".", 5, 3)}, true, true);
  const auto base_without_name =
      record(66, {info_attribute(100), attribute_list_attribute(), data_attribute(std::nullopt, 9)}, true, false, 3);
  const auto name_part = extension_of(69, 66, 3, {name_attribute("woven.bin", 5, 3, 0)});
  const auto stream_part = extension_of(72, 66, 3, {data_attribute(std::nullopt, 4), data_attribute("tail", 6)});
  const auto stale_part = extension_of(73, 66, 2, {name_attribute("stale.bin", 5, 1), data_attribute("old", 1)});
  const auto base_with_name = record(
      66,
      {info_attribute(100), attribute_list_attribute(), name_attribute("named.bin", 5, 1), data_attribute("own", 2)},
      true, false, 3);
  const std::vector<Row> rows{
      {"name_in_an_extension",
       {dir, base_without_name, name_part, stream_part},
       {{5, "/."}, {66, "/./woven.bin"}, {66 + kStep, "/./woven.bin:tail"}}},
      {"extensions_read_first",
       {stream_part, name_part, dir, base_without_name},
       {{5, "/."}, {66, "/./woven.bin"}, {66 + kStep, "/./woven.bin:tail"}}},
      {"stale_extension_ignored", {dir, base_without_name, stale_part, name_part}, {{5, "/."}, {66, "/./woven.bin"}}},
      {"no_name_anywhere", {dir, base_without_name, stream_part}, {{5, "/."}}},
      {"base_not_read", {dir, name_part, stream_part}, {{5, "/."}}},
      {"own_streams_first",
       {dir, stream_part, base_with_name},
       {{5, "/."}, {66, "/./named.bin"}, {66 + kStep, "/./named.bin:own"}, {66 + 2 * kStep, "/./named.bin:tail"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto tree = tree_of(row.records);
    EXPECT_EQ(tree.flattened(), row.listing);
    EXPECT_EQ(tree.entries().size(), row.listing.size());
  }
  // The size is the unnamed stream's wherever the stream starts: in the base
  // record, or in an extension when the base holds none of it.
  EXPECT_EQ(tree_of({dir, base_without_name, name_part, stream_part}).entry(66)->size, 9u);
  auto base_without_data = base_without_name;
  base_without_data.attributes.pop_back();
  EXPECT_EQ(tree_of({dir, base_without_data, name_part, stream_part}).entry(66)->size, 4u);
  EXPECT_EQ(tree_of({dir, base_without_data, name_part}).entry(66)->size, 0u);  // the name's size
  // The joined entry keeps its base record's status, kind, times and origin.
  const auto tree = tree_of({dir, base_without_name, name_part});
  ASSERT_NE(tree.entry(66), nullptr);
  EXPECT_EQ(tree.entry(66)->created, 100u);
  EXPECT_EQ(tree.entry(66)->origin, (vfs::VfsOrigin{vfs::origin::Ntfs{66, 3}}));
  EXPECT_EQ(tree.entry(66)->kind, VfsEntryKind::File);
}

// A deleted name is placed under its parent only while the parent record still
// holds the directory it was written under: the sequence number its parent
// reference carries (7 here) is the record's, or, for a record freed since,
// one less than the record's. Otherwise the name is an orphan, with its
// streams, however the record's new occupant is named.
TEST(NtfsAdapter, DeletedNamesUnderAReusedParentAreOrphans) {
  struct Row {
    std::string label;
    bool parent_in_use;
    std::uint16_t parent_sequence;
    bool child_in_use;
    bool orphan;
  };
  const std::vector<Row> rows{
      {"same directory", true, 7, false, false},
      {"directory freed since", false, 8, false, false},
      {"directory freed, not counted up", false, 7, false, false},
      {"record reused", true, 8, false, true},
      {"record reused and freed again", false, 9, false, true},
      {"a name in use is never moved", true, 8, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::vector<MftRecord> records{
        record(5, {name_attribute(".", 5, 3)}, true, true, 7),
        record(40, {name_attribute("dir", 5, 1)}, row.parent_in_use, true, row.parent_sequence),
        record(41, {name_attribute("gone.txt", 40, 1), data_attribute(std::nullopt, 5), data_attribute("ads", 2)},
               row.child_in_use),
    };
    const auto tree = tree_of(records);
    EXPECT_EQ(tree.path_for(41), row.orphan ? "/$ORPHANS/gone.txt" : "/./dir/gone.txt");
    EXPECT_EQ(tree.path_for(41 + kStep), row.orphan ? "/$ORPHANS/gone.txt:ads" : "/./dir/gone.txt:ads");
    EXPECT_EQ(tree.entry(41)->status, row.child_in_use ? VfsEntryStatus::Allocated : VfsEntryStatus::Deleted);
  }
}

}  // namespace
