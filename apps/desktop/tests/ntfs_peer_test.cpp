// The whole-MFT scan of every NTFS volume made by mkntfs and ntfs-3g, side by
// side with sleuthkit's view of it: the same names in the same places (deleted
// ones and orphans included), the same sizes as istat's $DATA attributes, and
// on the volume whose MFT lies in pieces the same bytes as icat.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;

const std::string kImages = DR_SOURCE_DIR "/fixtures/images/";
constexpr std::uint64_t kStreamStep = std::uint64_t{1} << 48;

struct Volume {
  std::string image;  // file name under fixtures/images
  std::string stem;   // of the peer's files beside it
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Line {
  std::string path, kind, status, size;
  std::uint64_t id = 0;
};

std::map<std::string, Line> listing_by_path(const std::string& vfs) {
  std::map<std::string, Line> out;
  std::istringstream in(vfs);
  for (std::string text; std::getline(in, text);) {
    std::istringstream fields(text);
    Line l;
    std::string id;
    std::getline(fields, l.path, '\t');
    std::getline(fields, l.kind, '\t');
    std::getline(fields, l.status, '\t');
    std::getline(fields, l.size, '\t');
    std::getline(fields, id);
    l.id = std::stoull(id.substr(3));
    EXPECT_TRUE(out.emplace(l.path, l).second) << "listed twice: " << l.path;
  }
  return out;
}

// One name of `fls -r -p`, as our listing would print its path.
struct PeerName {
  std::string path;
  std::uint64_t record = 0;
  bool deleted = false;
  bool directory = false;
  bool stream = false;
};

// The names fls gives that are files, directories or named data streams of
// MFT records. Left out: sleuthkit's own $OrphanFiles directory and the
// OrphanFile-N names it makes up for records without a name, and the index
// streams ($I30 and the like) it lists beside directories.
std::vector<PeerName> peer_names(const std::string& fls_path) {
  std::vector<PeerName> out;
  std::ifstream in(fls_path);
  static const std::regex meta_re(R"(^(\S+) (\* )?(\d+)(-(\d+)-\d+)?:$)");
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    const std::string meta = line.substr(0, tab);
    std::string path = line.substr(tab + 1);
    std::smatch m;
    if (!std::regex_match(meta, m, meta_re)) continue;
    if (path == "$OrphanFiles" || path.starts_with("$OrphanFiles/OrphanFile-")) continue;
    const std::string leaf = path.substr(path.rfind('/') + 1);
    PeerName n;
    n.stream = leaf.find(':') != std::string::npos;
    if (n.stream && m[5] != "128") continue;
    n.record = std::stoull(m[3]);
    n.deleted = m[2].matched;
    n.directory = m[1].str().ends_with("/d");  // the type the record gives
    n.path = path.starts_with("$OrphanFiles/") ? "/$ORPHANS/" + path.substr(13) : "/./" + path;
    out.push_back(n);
  }
  return out;
}

// istat's $DATA sizes of every record it was run on: record -> stream name
// ("" for the unnamed one) -> size. A record without $DATA has the size its
// $FILE_NAME records, under the key "$FILE_NAME".
using DataSizes = std::map<std::uint64_t, std::map<std::string, std::uint64_t>>;
void add_istat(DataSizes& out, std::uint64_t record, const std::string& text) {
  static const std::regex data_re(R"(^Type: \$DATA \(128-\d+\)\s+Name: (\S+)\s+(Non-)?Resident[^\n]*?\s+size: (\d+))");
  auto& sizes = out[record];
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, data_re)) {
      const std::string name = m[1] == "N/A" ? "" : m[1].str();
      sizes.emplace(name, std::stoull(m[3]));
    } else if (line.starts_with("Allocated Size: ") && !sizes.contains("$FILE_NAME")) {
      sizes.emplace("$FILE_NAME", std::stoull(line.substr(line.find("Actual Size: ") + 13)));
    }
  }
}
DataSizes istat_sizes(const std::string& stem) {
  DataSizes out;
  const std::string dir = kImages + stem + ".istat";
  if (std::filesystem::is_directory(dir)) {
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
      add_istat(out, std::stoull(item.path().stem().string()), read_all(item.path()));
    }
    return out;
  }
  // One file, each record's istat after a line "== istat N".
  const std::string all = read_all(dir + ".txt");
  for (std::size_t at = all.find("== istat "); at != std::string::npos;) {
    const std::size_t body = all.find('\n', at) + 1;
    const std::size_t next = all.find("== istat ", body);
    add_istat(out, std::stoull(all.substr(at + 9, body - at - 10)), all.substr(body, next - body));
    at = next;
  }
  return out;
}

class NtfsPeer : public ::testing::TestWithParam<Volume> {};

TEST_P(NtfsPeer, WholeMftListsWhatSleuthkitLists) {
  const Volume& v = GetParam();
  auto source = core::FileBlockSource::open(kImages + v.image);
  ASSERT_TRUE(source);
  const auto result = app::scan_ntfs(*source, 0, app::kWholeMft);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->damage.empty());
  auto ours = listing_by_path(result->vfs);
  ASSERT_TRUE(ours.contains("/.")) << "the root";
  ours.erase("/.");

  // Every name fls gives is listed where fls places it, with its record,
  // kind and allocation, and nothing else is listed.
  std::set<std::string> theirs;
  for (const PeerName& n : peer_names(kImages + v.stem + ".fls.txt")) {
    SCOPED_TRACE(n.path);
    theirs.insert(n.path);
    const auto it = ours.find(n.path);
    ASSERT_NE(it, ours.end());
    EXPECT_EQ(it->second.id % kStreamStep, n.record);
    EXPECT_EQ(it->second.id >= kStreamStep, n.stream);
    EXPECT_EQ(it->second.status, n.deleted ? "Deleted" : "Allocated");
    if (!n.stream) {
      EXPECT_EQ(it->second.kind, n.directory ? "Directory" : "File");
    }
  }
  // A file without an unnamed stream ($Secure, say) fls names only by its
  // other streams, the index streams included.
  const std::string fls = read_all(kImages + v.stem + ".fls.txt");
  for (const auto& [path, line] : ours) {
    const bool by_streams = line.id < kStreamStep && fls.find(":\t" + path.substr(3) + ":") != std::string::npos;
    EXPECT_TRUE(theirs.contains(path) || by_streams) << "listed by us only: " << path;
  }

  // A file's size is its unnamed stream's, a stream entry's its own; the
  // size the name records only where the record has no $DATA.
  const DataSizes sizes = istat_sizes(v.stem);
  std::size_t checked = 0;
  for (const auto& [path, line] : ours) {
    const std::uint64_t record = line.id % kStreamStep;
    if (line.kind != "File" || !sizes.contains(record)) continue;
    SCOPED_TRACE(path);
    const auto& of_record = sizes.at(record);
    std::string key;
    if (line.id >= kStreamStep) {
      key = path.substr(path.rfind(':') + 1);
    } else if (!of_record.contains(key)) {
      key = "$FILE_NAME";
    }
    ASSERT_TRUE(of_record.contains(key));
    EXPECT_EQ(line.size, fmt::format("size={}", of_record.at(key)));
    ++checked;
  }
  EXPECT_GE(checked, 15u);
}

INSTANTIATE_TEST_SUITE_P(Volumes, NtfsPeer,
                         ::testing::Values(Volume{"ntfs_volume.img", "ntfs_volume"}, Volume{"ntfs_4k.img", "ntfs_4k"},
                                           Volume{"ntfs_volume_extract.bin", "ntfs_volume_extract"},
                                           Volume{"ntfs_attrlist.img", "ntfs_attrlist"},
                                           Volume{"ntfs_fragmented.img", "ntfs_fragmented"}),
                         [](const auto& info) { return info.param.stem; });

// The volume whose MFT lies in eight runs: the report says so, the deleted
// names are those of `fls -r -p -d`, and every file, deleted ones past the
// first run included, is recovered as icat reads it.
TEST(NtfsPeerFragmented, DeletedNamesAndFilesPastTheFirstRun) {
  const std::string image = kImages + "ntfs_fragmented.img";
  auto source = core::FileBlockSource::open(image);
  ASSERT_TRUE(source);
  const auto result = app::scan_ntfs(*source, 0, app::kWholeMft);
  ASSERT_TRUE(result) << result.error();
  EXPECT_NE(result->report.find("\nmft_layout: runs\n"), std::string::npos) << result->report;
  const auto mft_records = result->report.find("\nmft_records: ");
  ASSERT_NE(mft_records, std::string::npos);
  // The data size, 445 records of 1 KiB, as fsstat gives the range of records.
  EXPECT_EQ(result->report.substr(mft_records, 18), "\nmft_records: 445\n");

  std::set<std::string> deleted_ours;
  for (const auto& [path, line] : listing_by_path(result->vfs)) {
    if (line.status == "Deleted") deleted_ours.insert(path);
  }
  std::set<std::string> deleted_theirs;
  std::size_t past_first_run = 0;
  for (const PeerName& n : peer_names(kImages + "ntfs_fragmented.fls-d.txt")) {
    deleted_theirs.insert(n.path);
    if (n.record >= 0xcb) ++past_first_run;  // the first run holds records 0..202
  }
  EXPECT_EQ(deleted_ours, deleted_theirs);
  EXPECT_GE(past_first_run, 10u);
  EXPECT_TRUE(deleted_theirs.contains("/$ORPHANS/lost2.txt"));

  test::TempDir out;
  std::ifstream icat(kImages + "ntfs_fragmented.icat.sha256");
  std::size_t compared = 0;
  std::uint64_t record = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::string path;
  while (icat >> record >> size >> sha256 && std::getline(icat >> std::ws, path)) {
    SCOPED_TRACE(fmt::format("record {} {}", record, path));
    const std::string target = out / fmt::format("r{}", record);
    const auto message = app::run_recovery_extract(app::ExtractArgs{image, "ntfs", 0, std::to_string(record), target});
    ASSERT_TRUE(message) << message.error();
    const std::string bytes = read_all(target);
    EXPECT_EQ(bytes.size(), size);
    EXPECT_EQ(core::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())), sha256);
    ++compared;
  }
  EXPECT_GE(compared, 300u);
}

}  // namespace
