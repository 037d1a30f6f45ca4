// The reader against sleuthkit on a volume that mkntfs and ntfs-3g wrote
// (scripts/fixtures/ntfs.sh): every record's header flags, names, parents,
// sizes, attributes and data runs as istat describes them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/testing/matchers.hpp"

namespace {

using data_recovery::testing::Succeeds;

using namespace data_recovery;
using namespace data_recovery::fs_ntfs;

// Each volume is kept here as NAME.img beside what sleuthkit printed for it: NAME.fsstat.txt and a
// directory NAME.istat holding one N.txt per record.
const std::filesystem::path kImages = std::filesystem::path(DR_SOURCE_DIR) / "fixtures/images";

// A file that cannot be opened gives an empty string instead of an error. The fsstat test then
// fails on its searches, while the istat test checks that the path exists before it reads.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The record test fills this by position from a FileNameAttribute, so the field order is part of
// the contract: swapping two of the integers would still compile.
struct IstatName {
  std::string name;
  std::uint64_t parent = 0;
  std::uint16_t parent_sequence = 0;
  std::uint64_t allocated = 0;
  std::uint64_t actual = 0;
  bool operator==(const IstatName&) const = default;
};

// Equality includes the cluster list. The record test therefore takes the clusters out before
// comparing, because istat may print fewer of them than the run list describes.
struct IstatAttribute {
  std::uint32_t type = 0;
  std::uint16_t id = 0;
  std::string name;  // "N/A" when unnamed
  bool resident = false;
  std::uint64_t size = 0;
  // Stays empty when the line has no init_size, as for a resident attribute; the record test
  // leaves its own side empty in the same case.
  std::optional<std::uint64_t> init_size;
  std::vector<std::uint64_t> clusters;  // 0 stands for a sparse cluster
  bool operator==(const IstatAttribute&) const = default;
};

struct Istat {
  std::uint64_t entry = 0;
  std::uint16_t sequence = 0;
  bool allocated = false;
  bool directory = false;
  std::vector<IstatName> names;
  std::vector<IstatAttribute> attributes;
};

// Walks the text line by line, with two flags that tell which section it is in. The first matching
// branch takes the line, and a line that matches none is skipped.
Istat parse_istat(const std::string& text) {
  static const std::regex entry_re(R"(^Entry: (\d+)\s+Sequence: (\d+))");
  static const std::regex name_re(R"(^Name: (.*)$)");
  static const std::regex parent_re(R"(^Parent MFT Entry: (\d+) \s*Sequence: (\d+))");
  static const std::regex size_re(R"(^Allocated Size: (\d+)\s+Actual Size: (\d+))");
  // "Type: $DATA (128-2)   Name: N/A   Non-Resident   size: 20000  init_size: 20000" gives type
  // 128, id 2, name "N/A" and both sizes 20000. The lazy name group ends at the whitespace before
  // the residency word, so a name may itself contain spaces.
  static const std::regex attr_re(
      R"(^Type: \S+ \((\d+)-(\d+)\)\s+Name: (.*?)\s+(Resident|Non-Resident).*?size: (\d+)(?:\s+init_size: (\d+))?)");
  Istat out;
  std::istringstream lines(text);
  std::string line;
  bool in_name = false;
  bool in_attributes = false;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, entry_re)) {
      out.entry = std::stoull(m[1]);
      out.sequence = static_cast<std::uint16_t>(std::stoul(m[2]));
    } else if (line == "Allocated File" || line == "Allocated Directory" || line == "Not Allocated File" ||
               line == "Not Allocated Directory") {
      // "Not Allocated File" begins with "Not", so the prefix test is enough to tell a free record
      // from one in use.
      out.allocated = line.starts_with("Allocated");
      out.directory = line.ends_with("Directory");
    } else if (line.starts_with("$FILE_NAME Attribute Values:")) {
      // Each heading adds an empty name first, because the branches for the name, parent and size
      // lines write to names.back(). A record with two $FILE_NAME attributes thus yields two
      // entries in istat's order.
      in_name = true;
      out.names.emplace_back();
    } else if (line.starts_with("Attributes:")) {
      in_name = false;
      in_attributes = true;
    } else if (in_name && std::regex_search(line, m, name_re)) {
      out.names.back().name = m[1];
    } else if (in_name && std::regex_search(line, m, parent_re)) {
      out.names.back().parent = std::stoull(m[1]);
      out.names.back().parent_sequence = static_cast<std::uint16_t>(std::stoul(m[2]));
    } else if (in_name && std::regex_search(line, m, size_re)) {
      out.names.back().allocated = std::stoull(m[1]);
      out.names.back().actual = std::stoull(m[2]);
    } else if (in_attributes && std::regex_search(line, m, attr_re)) {
      IstatAttribute a;
      a.type = static_cast<std::uint32_t>(std::stoul(m[1]));
      a.id = static_cast<std::uint16_t>(std::stoul(m[2]));
      a.name = m[3];
      a.resident = m[4] == "Resident";
      a.size = std::stoull(m[5]);
      if (m[6].matched) a.init_size = std::stoull(m[6]);
      out.attributes.push_back(a);
    } else if (in_attributes && !out.attributes.empty() && !line.empty() && std::isdigit(line[0])) {
      // Lines of cluster numbers carry no label and belong to the attribute parsed last. "40 41 0"
      // appends clusters 40 and 41 and one sparse cluster.
      std::istringstream numbers(line);
      std::uint64_t cluster = 0;
      while (numbers >> cluster) out.attributes.back().clusters.push_back(cluster);
    }
  }
  return out;
}

// A fixture volume and the number of records its MFT's $DATA holds. fsstat's
// range ends one further, at sleuthkit's virtual $OrphanFiles directory.
struct Volume {
  std::string name;
  std::size_t records = 0;
};

struct Loaded {
  NtfsBootSector boot;
  std::vector<MftRecord> records;
};

// Parses a volume once per process and shares the result between tests; the reference stays valid
// because map nodes do not move. The key is the name alone. A failed load is cached too, with
// whatever was filled in so far, so later tests see the missing records rather than a second
// attempt.
const Loaded& load(const Volume& volume) {
  static std::map<std::string, Loaded> cache;
  if (auto it = cache.find(volume.name); it != cache.end()) return it->second;
  Loaded loaded;
  auto source = core::FileBlockSource::open(kImages / (volume.name + ".img"));
  EXPECT_THAT(source, Succeeds());
  if (source) {
    auto boot = read_boot_sector(*source, 0);
    EXPECT_THAT(boot, Succeeds());
    if (boot) {
      loaded.boot = *boot;
      auto records = read_mft_records(*source, *boot, 0, volume.records);
      EXPECT_THAT(records, Succeeds());
      if (records) loaded.records = std::move(*records);
    }
  }
  return cache.emplace(volume.name, std::move(loaded)).first->second;
}

class NtfsFixtures : public ::testing::TestWithParam<Volume> {
 protected:
  void SetUp() override {
    const auto& loaded = load(GetParam());
    boot_ = loaded.boot;
    records_ = &loaded.records;
    // A fatal failure in SetUp makes googletest skip the test body, so the bodies can index
    // records_ up to the volume's count.
    ASSERT_EQ(records_->size(), GetParam().records);
  }
  std::filesystem::path view(const std::string& suffix) const { return kImages / (GetParam().name + suffix); }
  NtfsBootSector boot_;
  // Points into the cache of load(), which outlives the fixture object.
  const std::vector<MftRecord>* records_ = nullptr;
};

// The volume name becomes the suffix of the test name, which googletest limits to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Volumes, NtfsFixtures, ::testing::Values(Volume{"ntfs_volume", 133}, Volume{"ntfs_4k", 71}),
                         [](const auto& info) { return info.param.name; });

TEST_P(NtfsFixtures, GeometryMatchesFsstat) {
  const std::string fsstat = read_text(view(".fsstat.txt"));
  // The line break in the searched text ends the number. Without it, cluster 4 would also be found
  // in a line that says 45.
  EXPECT_NE(fsstat.find("First Cluster of MFT: " + std::to_string(boot_.mft_lcn) + "\n"), std::string::npos);
  EXPECT_NE(fsstat.find("Size of MFT Entries: " + std::to_string(*boot_.file_record_size()) + " bytes\n"),
            std::string::npos);
  EXPECT_NE(fsstat.find("Cluster Size: " + std::to_string(boot_.cluster_size()) + "\n"), std::string::npos);
  EXPECT_NE(fsstat.find("Sector Size: " + std::to_string(boot_.bytes_per_sector) + "\n"), std::string::npos);
  EXPECT_NE(fsstat.find("First Cluster of MFT Mirror: " + std::to_string(boot_.mft_mirror_lcn) + "\n"),
            std::string::npos);
  EXPECT_NE(fsstat.find(fmt::format("Volume Serial Number: {:016X}\n", boot_.volume_serial_number)), std::string::npos);
  EXPECT_NE(fsstat.find(fmt::format("Total Sector Range: 0 - {}\n", boot_.total_sectors - 1)), std::string::npos);
  const std::size_t count = GetParam().records;
  EXPECT_NE(fsstat.find(fmt::format("Range: 0 - {}\n", count)), std::string::npos);
  // Expects $DATA to be the third attribute of record 0, the MFT's own record, and its size to be
  // a whole number of records: 133 records of 1024 bytes would make 136192. std::get throws if
  // that attribute is resident.
  EXPECT_EQ(std::get<attribute_forms::NonResident>((*records_)[0].attributes[2].form).data_size,
            count * *boot_.file_record_size());
  // One record more than the MFT holds lies in zeroed or foreign space and fails the whole read.
  for (const auto& record : *records_) {
    // Drivers protect records in 512-byte strides, whatever the sector size.
    EXPECT_EQ(record.update_sequence_count, *boot_.file_record_size() / 512 + 1);
  }
  auto source = core::FileBlockSource::open(view(".img"));
  ASSERT_TRUE(source);
  EXPECT_FALSE(read_mft_records(*source, boot_, 0, count + 100));
}

TEST_P(NtfsFixtures, VisitingHandsOverTheSameRecordsInOrderUpToTheFirstBadOne) {
  auto source = core::FileBlockSource::open(view(".img"));
  ASSERT_TRUE(source);
  const std::size_t count = GetParam().records;
  std::vector<std::size_t> indices;
  std::vector<MftRecord> visited;
  const auto visit = [&](std::size_t index, MftRecord& record) {
    indices.push_back(index);
    // The visitor gets a mutable reference and may move the record out, which spares a copy.
    visited.push_back(std::move(record));
  };
  ASSERT_TRUE(for_each_mft_record(*source, boot_, 0, count, visit));
  EXPECT_EQ(visited, *records_);
  for (std::size_t i = 0; i < indices.size(); ++i) ASSERT_EQ(indices[i], i);

  // Past the MFT's valid records: the same error as the list, after visiting
  // exactly the records before the failing one.
  indices.clear();
  visited.clear();
  const auto walked = for_each_mft_record(*source, boot_, 0, count + 100, visit);
  const auto listed = read_mft_records(*source, boot_, 0, count + 100);
  ASSERT_FALSE(walked);
  ASSERT_FALSE(listed);
  EXPECT_EQ(walked.error().display(), listed.error().display());
  // Space behind the MFT can happen to hold parsable records, so the walk may get past count
  // before it fails; it must still fail within the extra 100.
  ASSERT_GE(visited.size(), count);
  ASSERT_LT(visited.size(), count + 100);
  // Together these two reads pin the failing record: the first visited.size() records read without
  // error, and asking for one more brings the same error back.
  EXPECT_TRUE(read_mft_records(*source, boot_, 0, visited.size()));
  EXPECT_EQ(read_mft_records(*source, boot_, 0, visited.size() + 1).error().display(), listed.error().display());
}

// With a damage sink, the records that cannot be parsed are named by number
// and byte offset and the walk goes on; a sink answering false ends the walk
// with the error it was given.
TEST_P(NtfsFixtures, DamageSinkNamesEveryBadRecordAndGoesOn) {
  auto source = core::FileBlockSource::open(view(".img"));
  ASSERT_TRUE(source);
  const std::size_t asked = GetParam().records + 100;
  const auto listed = read_mft_records(*source, boot_, 0, asked);
  ASSERT_FALSE(listed);
  ASSERT_TRUE(listed.error().place);
  // The list read stops at its first bad record, so its error supplies both the number and the
  // byte offset. Subtracting the records before it gives the MFT's start: record 133 at offset
  // 152576 with 1024-byte records gives 152576 - 136192 = 16384.
  const std::uint64_t first_bad = listed.error().place->record;
  const std::uint64_t mft_start = listed.error().place->offset - first_bad * *boot_.file_record_size();

  std::vector<std::size_t> visited;
  std::vector<NtfsError> damaged;
  const auto visit = [&](std::size_t index, MftRecord&) { visited.push_back(index); };
  const auto walked = for_each_mft_record(*source, boot_, 0, asked, visit, {}, [&](const NtfsError& error) {
    damaged.push_back(error);
    return true;
  });
  ASSERT_TRUE(walked) << walked.error().display();
  // Together with the loop below, this shows that each record asked for was reported exactly once,
  // either to the visitor or to the sink.
  ASSERT_EQ(visited.size() + damaged.size(), asked);
  EXPECT_EQ(damaged.front().display(), listed.error().display());
  std::size_t v = 0;
  std::size_t d = 0;
  // Merges two ascending lists. A number that is not next in visited must be next in damaged: with
  // visited at 132, 134 and 133 damaged, n = 133 does not match 134 and so has to match the damage
  // entry.
  for (std::uint64_t n = 0; n < asked; ++n) {
    if (v < visited.size() && visited[v] == n) {
      ++v;
      continue;
    }
    ASSERT_LT(d, damaged.size()) << "record " << n << " neither visited nor damaged";
    ASSERT_TRUE(damaged[d].place);
    EXPECT_EQ(damaged[d].place->record, n);
    EXPECT_EQ(damaged[d].place->offset, mft_start + n * *boot_.file_record_size());
    ++d;
  }

  visited.clear();
  const auto stopped = for_each_mft_record(*source, boot_, 0, asked, visit, {}, [](const NtfsError&) { return false; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), listed.error().display());
  // The sink refuses at the first bad record, so records 0 to first_bad - 1 were visited, which is
  // first_bad of them.
  EXPECT_EQ(visited.size(), first_bad);
}

// The records as clusters in VCN order, 0 for a sparse cluster, as istat lists them.
std::vector<std::uint64_t> clusters_of(const std::vector<DataRun>& runs) {
  std::vector<std::uint64_t> out;
  for (const auto& run : runs) {
    // A run of length 3 at LCN 100 followed by a sparse run of length 2 gives 100, 101, 102, 0, 0.
    for (std::uint64_t i = 0; i < run.length; ++i)
      out.push_back(run.lcn ? static_cast<std::uint64_t>(*run.lcn) + i : 0);
  }
  return out;
}

TEST_P(NtfsFixtures, EveryRecordMatchesIstat) {
  std::size_t compared = 0;
  std::size_t runs_compared = 0;
  for (std::size_t i = 0; i < records_->size(); ++i) {
    const auto path = view(".istat") / (std::to_string(i) + ".txt");
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    const Istat expected = parse_istat(read_text(path));
    const MftRecord& record = (*records_)[i];
    SCOPED_TRACE("record " + std::to_string(i));
    // mkntfs leaves the header number of the reserved records 16..23 at 0;
    // every other record carries its own number.
    if (i >= 16 && i <= 23) {
      EXPECT_EQ(record.record_number, 0u);
    } else {
      EXPECT_EQ(record.record_number, expected.entry);
    }
    // Checks the dump itself: the entry istat describes must be the one its file name promises.
    EXPECT_EQ(expected.entry, i);
    EXPECT_EQ(record.sequence_number, expected.sequence);
    EXPECT_EQ(record.in_use, expected.allocated);
    EXPECT_EQ(record.is_directory, expected.directory);

    std::vector<IstatName> names;
    for (const auto& a : record.attributes) {
      if (const auto* fn = std::get_if<FileNameAttribute>(&a.value)) {
        // Names are gathered in attribute order and compared as a list, so a different order fails
        // as well as a missing name.
        names.push_back(
            {fn->name, fn->parent_record_number, fn->parent_sequence_number, fn->allocated_size, fn->real_size});
      }
    }
    EXPECT_EQ(names, expected.names);

    std::vector<IstatAttribute> attributes;
    for (const auto& a : record.attributes) {
      IstatAttribute mine;
      mine.type = a.type_code;
      mine.id = a.attribute_id;
      mine.name = a.name.value_or("N/A");
      mine.resident = !a.non_resident;
      if (const auto* nr = std::get_if<attribute_forms::NonResident>(&a.form)) {
        mine.size = nr->data_size;
        mine.init_size = nr->initialized_size;
      } else {
        mine.size = std::get<attribute_forms::Resident>(a.form).value_length;
      }
      attributes.push_back(mine);
    }
    // Fatal, because the loop below indexes both lists with the same k.
    ASSERT_EQ(attributes.size(), expected.attributes.size());
    for (std::size_t k = 0; k < attributes.size(); ++k) {
      auto theirs = expected.attributes[k];
      // theirs is a copy, so its clusters can be moved out. The clear() makes the list certainly
      // empty, as it is in attributes[k], and the comparison then covers all the other fields.
      const auto clusters = std::move(theirs.clusters);
      theirs.clusters.clear();
      EXPECT_EQ(attributes[k], theirs) << "attribute " << k;
      if (const auto* runs = std::get_if<attribute_values::DataRuns>(&record.attributes[k].value)) {
        const auto mine = clusters_of(runs->runs);
        // istat prints the clusters of the run list, 0 for a sparse one; past the
        // initialized size it shows zeros or stops, so the clusters that hold
        // initialized data are compared. $BadClus:$Bad (record 8), one sparse run
        // over the whole volume, it does not print at all.
        const std::uint64_t cluster = boot_.cluster_size();
        const auto initialized = std::get<attribute_forms::NonResident>(record.attributes[k].form).initialized_size;
        // Rounds up to whole clusters: 20000 initialized bytes in 4096-byte clusters need 24095 /
        // 4096 = 5. With nothing initialized n is 0 and no cluster is compared.
        const std::size_t n = static_cast<std::size_t>((initialized + cluster - 1) / cluster);
        if (i == 8 && clusters.empty()) {
          EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [](std::uint64_t c) { return c == 0; }));
          EXPECT_EQ(mine.size(), boot_.total_sectors / boot_.sectors_per_cluster);
        } else {
          // Both lists must hold n entries before std::equal runs, since it reads n elements from
          // each without checking.
          ASSERT_GE(mine.size(), n);
          ASSERT_GE(clusters.size(), n);
          EXPECT_TRUE(std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(n), clusters.begin()))
              << "runs of attribute " << k;
        }
        ++runs_compared;
      }
    }
    // The stream summary agrees with istat's $DATA lines.
    std::vector<std::pair<std::string, std::uint64_t>> streams, istat_streams;
    for (const auto& s : list_data_streams(record)) streams.emplace_back(s.name.value_or("N/A"), s.size);
    for (const auto& a : expected.attributes) {
      // 0x80 is the type code of $DATA. The unnamed stream appears as "N/A" on both sides, and
      // order counts here too.
      if (a.type == 0x80) istat_streams.emplace_back(a.name, a.size);
    }
    EXPECT_EQ(streams, istat_streams);
    ++compared;
  }
  EXPECT_EQ(compared, GetParam().records);
  // Sets a floor, so the test cannot pass when no attributes, or hardly any, were decoded into
  // data runs and the cluster comparison was skipped.
  EXPECT_GE(runs_compared, 6u);
}

TEST(NtfsFixture, TheFeaturesTheVolumeWasBuiltFor) {
  // This test has no parameter and calls load() itself. The count must agree with the one in the
  // suite's list, because whichever test runs first fills the cache for this name.
  const auto& records_ = load({"ntfs_volume", 133}).records;
  // Returns the first record bearing the name in any of its $FILE_NAME attributes, or null. Free
  // records are searched as well, which the checks on deleted entries depend on.
  const auto find = [&](std::string_view name) -> const MftRecord* {
    for (const auto& r : records_) {
      for (const auto& a : r.attributes) {
        if (const auto* fn = std::get_if<FileNameAttribute>(&a.value); fn && fn->name == name) return &r;
      }
    }
    return nullptr;
  };
  // Skips named streams, so a file's alternate data is not mistaken for its main content; null
  // when there is no unnamed $DATA.
  const auto data_of = [](const MftRecord& r) -> const NtfsAttribute* {
    for (const auto& a : r.attributes) {
      if (a.attribute_type == AttributeType::Data && !a.name) return &a;
    }
    return nullptr;
  };

  // A long name with its DOS name: the DOS name comes first in the record.
  const auto* long_name = find("A very long file name for testing.txt");
  ASSERT_NE(long_name, nullptr);
  std::vector<std::pair<std::string, FileNamespaceKind>> names;
  for (const auto& a : long_name->attributes) {
    if (const auto* fn = std::get_if<FileNameAttribute>(&a.value))
      names.emplace_back(fn->name, fn->file_namespace.kind);
  }
  EXPECT_EQ(names, (std::vector<std::pair<std::string, FileNamespaceKind>>{
                       {"AVERYL~1.TXT", FileNamespaceKind::Dos},
                       {"A very long file name for testing.txt", FileNamespaceKind::Win32}}));

  // Non-ASCII names decode to UTF-8.
  EXPECT_NE(find("caf\xC3\xA9.txt"), nullptr);
  EXPECT_NE(find("\xE7\x85\xA7\xE7\x89\x87\xE8\xAA\xAA\xE6\x98\x8E.txt"), nullptr);  // 照片說明.txt

  // Resident and non-resident data.
  ASSERT_NE(find("readme.txt"), nullptr);
  EXPECT_FALSE(data_of(*find("readme.txt"))->non_resident);
  const auto* report = data_of(*find("annual-report.bin"));
  ASSERT_TRUE(report && report->non_resident);
  EXPECT_EQ(std::get<attribute_forms::NonResident>(report->form).data_size, 20000u);

  // Sparse and compressed streams.
  const auto* holes = data_of(*find("holes.bin"));
  ASSERT_TRUE(holes && (holes->flags & kAttributeSparse));
  const auto& hole_runs = std::get<attribute_values::DataRuns>(holes->value).runs;
  // A hole shows in two places, the attribute's sparse flag and a run without an LCN, and both are
  // checked.
  EXPECT_TRUE(std::any_of(hole_runs.begin(), hole_runs.end(), [](const DataRun& r) { return !r.lcn; }));
  const auto* squeezed = data_of(*find("squeezed.txt"));
  ASSERT_TRUE(squeezed && (squeezed->flags & kAttributeCompressed));
  // The unit is stored as a power of two: 4 means 2^4 = 16 clusters.
  EXPECT_EQ(std::get<attribute_forms::NonResident>(squeezed->form).compression_unit, 4);

  // Alternate data streams.
  const auto streams = list_data_streams(*find("with-stream.txt"));
  // Fatal, because the next lines index the list. Positions 1 and 2 rely on the streams keeping
  // their order in the record.
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams[1].name, "extra");
  EXPECT_EQ(streams[2].name, "Zone.Identifier");
  EXPECT_EQ(streams[2].size, 24u);

  // Deleted after a remount: the record is free but still parses with its name.
  const auto* deleted = find("deleted-later.txt");
  ASSERT_NE(deleted, nullptr);
  EXPECT_FALSE(deleted->in_use);
  const auto* trash = find("Trash");
  ASSERT_NE(trash, nullptr);
  EXPECT_FALSE(trash->in_use);
  // Deletion clears the in-use flag but leaves the directory flag, so a free record still tells
  // what it was.
  EXPECT_TRUE(trash->is_directory);
}

}  // namespace
