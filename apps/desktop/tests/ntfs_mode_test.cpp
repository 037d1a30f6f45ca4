// Mode "ntfs" of both commands on the volume made by mkntfs and ntfs-3g (the
// page's default NTFS source), checked against sleuthkit's view of the image.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/scan_report/ntfs_scan_report.hpp"
#include "data_recovery/testing/sources.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
using app::ExtractArgs;
using app::ScanArgs;
namespace drt = data_recovery::testing;

const std::string kImages = DR_SOURCE_DIR "/fixtures/images/";
const std::string kImage = kImages + "ntfs_volume_extract.bin";
const std::string kMbrImage = kImages + "ntfs_volume_extract_mbr.bin";
constexpr std::uint64_t kPartitionOffset = 1048576;
constexpr std::uint64_t kStreamStep = std::uint64_t{1} << 48;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ListingLine {
  std::string path, kind, status, size;
  std::uint64_t id = 0;
};

std::vector<ListingLine> parse_listing(const std::string& vfs) {
  std::vector<ListingLine> out;
  for (const auto& line : lines_of(vfs)) {
    std::istringstream fields(line);
    ListingLine l;
    std::string id;
    std::getline(fields, l.path, '\t');
    std::getline(fields, l.kind, '\t');
    std::getline(fields, l.status, '\t');
    std::getline(fields, l.size, '\t');
    std::getline(fields, id);
    l.id = std::stoull(id.substr(3));
    out.push_back(l);
  }
  return out;
}

app::ScanResult scan(const std::string& path, std::uint64_t offset = 0, std::uint64_t count = 100) {
  const auto result = app::run_recovery_scan(ScanArgs{path, "ntfs", offset, count});
  EXPECT_TRUE(result) << result.error();
  return result.value_or(app::ScanResult{});
}

// sleuthkit's digests of every file's unnamed stream: record -> (size, sha256, path).
struct IcatLine {
  std::uint64_t size = 0;
  std::string sha256, path;
};
std::map<std::uint64_t, IcatLine> icat_digests() {
  std::ifstream in(kImages + "ntfs_volume_extract.icat.sha256");
  std::map<std::uint64_t, IcatLine> out;
  std::uint64_t record = 0;
  IcatLine l;
  while (in >> record >> l.size >> l.sha256 && std::getline(in >> std::ws, l.path)) out[record] = l;
  return out;
}

TEST(NtfsMode, DefaultScanListsWhatSleuthkitLists) {
  const auto result = scan(kImage);
  const auto report = lines_of(result.report);
  ASSERT_EQ(report.size(), 20u);
  // The MFT's size and where its layout came from follow the counts.
  EXPECT_TRUE(result.report.ends_with("data_run_count: 38\nmft_records: 139\nmft_layout: runs\n"));
  EXPECT_EQ(report[0], "NTFS Scan Report");
  EXPECT_EQ(report[9], "records_scanned: 100");
  EXPECT_EQ(report[14], "deleted: 2");

  const auto listing = parse_listing(result.vfs);
  std::map<std::string, ListingLine> by_path;
  for (const auto& l : listing) by_path[l.path] = l;
  EXPECT_EQ(listing.size(), by_path.size());

  // Every name sleuthkit finds in records 0..99 is listed under the root ".",
  // with its record as id, its kind and allocation; $OrphanFiles is
  // sleuthkit's own, and index streams ($I30, $O...) are not data streams.
  std::ifstream fls(kImages + "ntfs_volume_extract.fls.txt");
  std::size_t checked = 0;
  for (std::string line; std::getline(fls, line);) {
    const auto tab = line.find('\t');
    const std::string meta = line.substr(0, tab);
    const std::string path = line.substr(tab + 1);
    const bool deleted = meta.find(" * ") != std::string::npos;
    const auto number_at = meta.find_last_of(' ') + 1;
    const std::uint64_t record = std::stoull(meta.substr(number_at));
    const bool data_type = meta.find("-128-") != std::string::npos;
    if (record >= 100 || path.starts_with("$OrphanFiles")) continue;
    const bool named_stream = path.substr(path.rfind('/') + 1).find(':') != std::string::npos;
    if (named_stream && !data_type) continue;
    SCOPED_TRACE(line);
    const auto it = by_path.find("/./" + path);
    ASSERT_NE(it, by_path.end());
    if (named_stream) {
      EXPECT_EQ(it->second.id % kStreamStep, record);
      EXPECT_GE(it->second.id, kStreamStep);
    } else {
      EXPECT_EQ(it->second.id, record);
      EXPECT_EQ(it->second.kind, meta.starts_with("d/d") ? "Directory" : "File");
    }
    EXPECT_EQ(it->second.status, deleted ? "Deleted" : "Allocated");
    ++checked;
  }
  EXPECT_GE(checked, 50u);
  EXPECT_EQ(by_path.at("/.").size, "size=-");
}

TEST(NtfsMode, CountZeroReadsNothing) {
  const auto result = scan(kImage, 0, 0);
  EXPECT_EQ(result.vfs, "");
  EXPECT_NE(result.report.find("records_scanned: 0\nvfs_entries: 0\nfiles: 0\n"), std::string::npos);
  EXPECT_EQ(lines_of(result.report).size(), 20u);
}

// The scan maps and counts each record as it is read and keeps none; it must
// answer exactly what the record list gives when composed step by step: the
// list, its tree, the report over the list and the listing of the tree. A
// count past the MFT's records reads them all; "all" is such a count.
TEST(NtfsMode, ScanAnswersWhatTheRecordListGives) {
  for (const std::string name : {"ntfs_volume.img", "ntfs_4k.img", "ntfs_volume_extract.bin"}) {
    auto source = core::FileBlockSource::open(kImages + name);
    ASSERT_TRUE(source);
    const auto boot = fs_ntfs::read_boot_sector(*source, 0);
    ASSERT_TRUE(boot);
    const auto mft_records = fs_ntfs::MftLayout::read(*source, *boot, 0).record_count();
    ASSERT_TRUE(mft_records);
    const std::string layout_lines = fmt::format("mft_records: {}\nmft_layout: runs\n", *mft_records);
    for (const std::uint64_t count : {0ul, 1ul, 24ul, 64ul, 71ul, 72ul, 100ul, 133ul, 134ul, 139ul, 140ul, 1000ul,
                                      static_cast<unsigned long>(app::kWholeMft)}) {
      SCOPED_TRACE(fmt::format("{} count {}", name, count));
      const auto scanned = app::scan_ntfs(*source, 0, count);
      ASSERT_TRUE(scanned) << scanned.error();
      EXPECT_TRUE(scanned->damage.empty());
      const std::uint64_t read = std::min(count, *mft_records);
      auto records = fs_ntfs::read_mft_records(*source, *boot, 0, read);
      std::string unwritten;
      if (!records) {
        // Past the records these images hold, the MFT's slots were never
        // written: the scan lists the records before them and counts the
        // rest as unused.
        ASSERT_TRUE(records.error().place);
        const std::uint64_t first = records.error().place->record;
        EXPECT_EQ(records.error().display(),
                  fmt::format("invalid NTFS MFT record signature: [00, 00, 00, 00] (MFT record {} at byte {})", first,
                              records.error().place->offset));
        records = fs_ntfs::read_mft_records(*source, *boot, 0, first);
        ASSERT_TRUE(records);
        unwritten = fmt::format("unused_records: {}\n", read - first);
      }
      const auto report = scan_report::NtfsScanReport::from_records(*boot, *records);
      ASSERT_TRUE(report);
      EXPECT_EQ(scanned->report, report->to_text() + layout_lines + unwritten);
      EXPECT_EQ(scanned->vfs, app::format_vfs_text(vfs::tree_from_ntfs_records(*records)));
    }
  }
}

TEST(NtfsMode, VolumeBehindAnMbrListsIdentically) {
  for (const std::uint64_t count : {100u, 139u}) {
    const auto plain = scan(kImage, 0, count);
    const auto partitioned = scan(kMbrImage, kPartitionOffset, count);
    EXPECT_EQ(partitioned.report, plain.report);
    EXPECT_EQ(partitioned.vfs, plain.vfs);
    EXPECT_FALSE(plain.vfs.empty());
  }
  // Offset 0 of the partitioned disk is the MBR, not a volume; the answer points at the partition.
  EXPECT_EQ(app::run_recovery_scan(ScanArgs{kMbrImage, "ntfs", 0, 100}).error(),
            "invalid NTFS jump instruction: [00, 00, 00]\n"
            "此磁碟含有分割表：請先選擇分割區（符合此模式的分割區：第 1 個，起始偏移 1048576）");
}

TEST(NtfsMode, EveryFileIsRecoveredAsIcatReadsIt) {
  test::TempDir out;
  const auto before = core::sha256_hex(test::read_file(kImage));
  const auto mtime = test::mtime_ns(kImage);
  const auto digests = icat_digests();
  ASSERT_GE(digests.size(), 80u);
  for (const auto& [image, offset] : {std::pair{kImage, std::uint64_t{0}}, std::pair{kMbrImage, kPartitionOffset}}) {
    for (const auto& [record, want] : digests) {
      SCOPED_TRACE(fmt::format("{} record {} {}", image, record, want.path));
      const std::string target = out / fmt::format("r{}-{}", offset, record);
      const auto message =
          app::run_recovery_extract(ExtractArgs{image, "ntfs", offset, std::to_string(record), target});
      ASSERT_TRUE(message) << message.error();
      const auto written = test::read_file(target);
      EXPECT_EQ(written.size(), want.size);
      EXPECT_EQ(core::sha256_hex(written), want.sha256);
      const auto lines = lines_of(*message);
      ASSERT_EQ(lines.size(), 5u);
      EXPECT_EQ(lines[0], "✓ 成功復原 NTFS 檔案！");
      EXPECT_EQ(lines[3], fmt::format("大小：{} 位元組", want.size));
      EXPECT_EQ(lines[4], "SHA-256：" + want.sha256);
      EXPECT_NE(test::read_text(target + ".manifest.txt").find(fmt::format("source_record={}\n", record)),
                std::string::npos);
    }
  }
  EXPECT_EQ(core::sha256_hex(test::read_file(kImage)), before);
  EXPECT_EQ(test::mtime_ns(kImage), mtime);
}

TEST(NtfsMode, CommandErrors) {
  test::TempDir dir;
  const auto zeros = dir / "zeros.img";
  test::write_file(zeros, std::vector<std::uint8_t>(65536, 0));
  const std::string missing = dir / "missing.img";
  const std::string size = std::to_string(std::filesystem::file_size(kImage));
  const std::string zero_record = "invalid NTFS MFT record signature: [00, 00, 00, 00] (MFT record 139 at byte 158720)";

  struct Case {
    std::string path;
    std::uint64_t offset;
    std::optional<std::string> id;  // nothing: a scan
    std::uint64_t count;
    std::string error;
  };
  const std::vector<Case> cases{
      {missing, 0, std::nullopt, 100, "找不到指定的來源映像檔或設備：" + missing},
      {missing, 0, "5", 0, "找不到指定的來源映像檔：" + missing},
      {kImage, 0, "-1", 0, "無效的 MFT ID: invalid digit found in string"},
      {kImage, 0, "", 0, "無效的 MFT ID: cannot parse integer from empty string"},
      {kImage, 0, "18446744073709551616", 0, "無效的 MFT ID: number too large to fit in target type"},
      {kImage, 0, "18446744073709551615", 0, "找不到索引為 18446744073709551615 的 MFT 紀錄"},
      // A named-stream id copied from the listing (the notes stream of
      // docs/with-stream.txt, record 76): said to be one, before anything is read.
      {kImage, 0, std::to_string(76 + kStreamStep), 0,
       "ID 281474976710732 是 MFT 紀錄 76 的第 1 個具名資料流，不是 MFT 紀錄；目前只能復原紀錄的未命名資料流"},
      // An id that is no record position and names no record of the source.
      {kImage, 0, std::to_string(kStreamStep - 1), 0,
       fmt::format("NTFS MFT read of {} records of 1024 bytes at offset 16384 exceeds the source size of {} bytes",
                   kStreamStep, size)},
      // An extension record holds part of another file and is none itself.
      {kImages + "ntfs_attrlist.img", 0, "72", 0, "NTFS MFT record 72 is an extension record of record 66, not a file"},
      // Records 139 onwards lie inside the MFT's zone but were never written.
      {kImage, 0, "139", 0, zero_record},
      {zeros, 0, std::nullopt, 100, "invalid NTFS jump instruction: [00, 00, 00]"},
      {zeros, 0, "5", 0, "invalid NTFS jump instruction: [00, 00, 00]"},
      {zeros, 0, "not-a-number", 0, "invalid NTFS jump instruction: [00, 00, 00]"},
      {kImages + "exfat_image.img", 0, "-1", 0,
       "invalid NTFS OEM id: [45, 58, 46, 41, 54, 20, 20, 20]\n這是 exFAT 磁碟區：請改用 exFAT 模式"},
      {kImage, 1, std::nullopt, 100, "invalid NTFS jump instruction: [52, 90, 4e]"},
      {kImage, std::stoull(size), std::nullopt, 100,
       "read range is outside source: offset=" + size + ", length=512, size=" + size},
  };
  const auto before = core::sha256_hex(test::read_file(kImage));
  const auto mtime = test::mtime_ns(kImage);
  for (const auto& c : cases) {
    if (c.id) {
      SCOPED_TRACE(c.path + " id " + *c.id);
      const auto out = dir / "out.bin";
      const auto result = app::run_recovery_extract(ExtractArgs{c.path, "ntfs", c.offset, *c.id, out});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      SCOPED_TRACE(c.path + " count " + std::to_string(c.count));
      const auto result = app::run_recovery_scan(ScanArgs{c.path, "ntfs", c.offset, c.count});
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
  EXPECT_EQ(core::sha256_hex(test::read_file(kImage)), before);
  EXPECT_EQ(test::mtime_ns(kImage), mtime);
}

TEST(NtfsMode, RecordsWithoutAnUnnamedStreamRecoverAsEmptyFiles) {
  test::TempDir out;
  // Record 5 is the root directory; "+5" is the same id.
  const auto message = app::run_recovery_extract(ExtractArgs{kImage, "ntfs", 0, "+5", out / "root"});
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(lines_of(*message)[3], "大小：0 位元組");
  EXPECT_TRUE(std::filesystem::exists(out / "root"));
  EXPECT_EQ(std::filesystem::file_size(out / "root"), 0u);
}

// The ntfs-3g volume whose fragmented files continue in extension records
// behind non-resident attribute lists (scripts/fixtures/ntfs_attrlist.sh).
const std::string kAttrListImage = kImages + "ntfs_attrlist.img";

TEST(NtfsMode, FilesWithAttributeListsAreListedOnceAndRecoveredWhole) {
  const auto result = scan(kAttrListImage, 0, 75);
  const auto listing = parse_listing(result.vfs);
  std::map<std::string, ListingLine> by_path;
  for (const auto& l : listing) by_path[l.path] = l;
  // Each file once, under its base record, whose names live in extension
  // records 69 and 70; no extension record is an entry.
  EXPECT_EQ(by_path.at("/./frag/woven-a.bin").id, 66u);
  EXPECT_EQ(by_path.at("/./frag/woven-b.bin").id, 67u);
  EXPECT_EQ(by_path.at("/./frag/small.txt").id, 65u);
  for (const auto& l : listing) EXPECT_TRUE(l.id < 68 || l.id >= kStreamStep) << l.path;
  // Every path of fls is listed with its record, and nothing more. The deleted
  // woven-c.bin lost its name record; fls shows it only under its own
  // $OrphanFiles, and here it has no name to list.
  std::set<std::pair<std::uint64_t, std::string>> ours, theirs;
  for (const auto& l : listing) {
    if (l.path != "/.") ours.emplace(l.id % kStreamStep, l.path.substr(3));
  }
  std::ifstream fls(kImages + "ntfs_attrlist.fls.txt");
  for (std::string line; std::getline(fls, line);) {
    const auto tab = line.find('\t');
    const std::string meta = line.substr(0, tab);
    std::string path = line.substr(tab + 1);
    if (path.starts_with("$OrphanFiles")) continue;
    const auto colon = path.find(':', path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    if (colon != std::string::npos && meta.find("-128-") == std::string::npos) path.resize(colon);
    const auto start = meta.find_first_of("0123456789", 4);
    theirs.emplace(std::stoull(meta.substr(start)), path);
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(lines_of(result.vfs).size(), std::stoull(lines_of(result.report)[10].substr(13)));

  // Every file as icat reads it, the two woven files whole. The deleted one's
  // rewritten list no longer reaches its later runs: icat stops there, the
  // recovery fills zeros and says it is partial.
  test::TempDir out;
  std::ifstream icat(kImages + "ntfs_attrlist.icat.sha256");
  std::size_t recovered = 0;
  for (std::string line; std::getline(icat, line);) {
    std::istringstream fields(line);
    std::uint64_t record = 0, size = 0;
    std::string digest, path;
    fields >> record >> size >> digest;
    std::getline(fields >> std::ws, path);
    SCOPED_TRACE(line);
    const std::string target = out / fmt::format("r{}", record);
    const auto message =
        app::run_recovery_extract(ExtractArgs{kAttrListImage, "ntfs", 0, std::to_string(record), target});
    ASSERT_TRUE(message) << message.error();
    const auto written = test::read_file(target);
    const auto lines = lines_of(*message);
    const std::string manifest = test::read_text(target + ".manifest.txt");
    if (record == 68) {
      ASSERT_EQ(written.size(), 1351680u);
      EXPECT_EQ(core::sha256_hex(std::span(written).first(size)), digest);
      EXPECT_EQ(lines[0], "⚠ 僅部分復原 NTFS 檔案：部分資料無法取得");
      EXPECT_EQ(lines.back(), "缺少的區段（位元組，以零填補）：712704-1351680");
      EXPECT_NE(manifest.find("status=partial\nmissing_range=712704-1351680\n"), std::string::npos);
    } else {
      EXPECT_EQ(written.size(), size);
      EXPECT_EQ(core::sha256_hex(written), digest);
      EXPECT_EQ(lines[0], "✓ 成功復原 NTFS 檔案！");
      EXPECT_EQ(manifest.find("status=partial"), std::string::npos);
    }
    ++recovered;
  }
  EXPECT_GE(recovered, 12u);
}

// The default volume with its MFT records altered in memory, as damage or
// older Windows would leave them.
struct MftImage {
  std::vector<std::uint8_t> bytes = test::read_file(kImage);
  std::uint64_t mft = 0;
  MftImage() {
    for (int i = 0; i < 8; ++i) mft |= std::uint64_t{bytes[0x30 + i]} << (8 * i);
    mft *= 4096;
  }
  std::uint8_t* record(std::uint64_t n) { return bytes.data() + mft + n * 1024; }
  void set_u32(std::uint64_t n, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) record(n)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Points every $FILE_NAME of record n at `parent` (same sequence number).
  // Values lie away from the sectors' last two bytes, so the fixups still hold.
  void set_parent(std::uint64_t n, std::uint64_t parent) {
    std::uint8_t* r = record(n);
    std::size_t p = r[0x14] | (r[0x15] << 8);
    while (p + 8 < 1024) {
      const std::uint32_t type = r[p] | (r[p + 1] << 8) | (r[p + 2] << 16) | (std::uint32_t{r[p + 3]} << 24);
      const std::uint32_t length = r[p + 4] | (r[p + 5] << 8) | (r[p + 6] << 16) | (std::uint32_t{r[p + 7]} << 24);
      if (type == 0xFFFFFFFF || length == 0) break;
      if (type == 0x30) {
        const std::size_t value = p + (r[p + 0x14] | (r[p + 0x15] << 8));
        for (int i = 0; i < 6; ++i) r[value + i] = static_cast<std::uint8_t>(parent >> (8 * i));
      }
      p += length;
    }
  }
};

std::uint64_t id_of(const std::string& vfs, const std::string& path) {
  for (const auto& l : parse_listing(vfs)) {
    if (l.path == path) return l.id;
  }
  ADD_FAILURE() << "not listed: " << path;
  return 0;
}

std::string report_value(const std::string& report, const std::string& key) {
  for (const auto& line : lines_of(report)) {
    if (line.starts_with(key + ": ")) return line.substr(key.size() + 2);
  }
  return "";
}

TEST(NtfsMode, DamagedRecordsAreListedByPositionAndCountedAsListed) {
  const MftImage clean;
  const core::MemoryBlockSource clean_source(clean.bytes);
  const auto plain = app::scan_ntfs(clean_source, 0, 100);
  ASSERT_TRUE(plain) << plain.error();
  const std::uint64_t docs = id_of(plain->vfs, "/./docs");
  const std::uint64_t packed = id_of(plain->vfs, "/./packed");
  const std::uint64_t plain_txt = id_of(plain->vfs, "/./docs/plain.txt");
  const std::uint64_t random_bin = id_of(plain->vfs, "/./docs/random.bin");

  struct Row {
    std::string label;
    std::function<void(MftImage&)> damage;
    bool same_listing;
    std::string mismatches;  // the report's line, empty when it has none
  };
  const std::vector<Row> rows{
      // Two files' header numbers swapped: names stay with their positions.
      {"numbers_swapped",
       [&](MftImage& m) {
         m.set_u32(plain_txt, 0x2C, static_cast<std::uint32_t>(random_bin));
         m.set_u32(random_bin, 0x2C, static_cast<std::uint32_t>(plain_txt));
       },
       true, "2"},
      // Records written before XP carry no number (zero here): nothing merges.
      {"numbers_zero",
       [](MftImage& m) {
         for (std::uint64_t n = 0; n < 100; ++n) m.set_u32(n, 0x2C, 0);
       },
       true, ""},
      // One number repeated everywhere: nothing is hidden.
      {"number_repeated",
       [&](MftImage& m) {
         for (std::uint64_t n = 30; n < 100; ++n) m.set_u32(n, 0x2C, 64);
       },
       true, "69"},
      // docs and packed name each other as parent: both go under the orphans
      // with everything below them, and the counts follow the listing.
      {"parent_cycle",
       [&](MftImage& m) {
         m.set_parent(docs, packed);
         m.set_parent(packed, docs);
       },
       false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    MftImage image;
    row.damage(image);
    const core::MemoryBlockSource source(image.bytes);
    const auto result = app::scan_ntfs(source, 0, 100);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->vfs == plain->vfs, row.same_listing);
    EXPECT_EQ(report_value(result->report, "record_number_mismatches"), row.mismatches);
    const auto listing = parse_listing(result->vfs);
    EXPECT_EQ(std::to_string(listing.size()), report_value(result->report, "vfs_entries"));
    std::size_t top_orphans = 0;
    for (const auto& l : listing) {
      if (l.path.starts_with("/$ORPHANS/") && l.path.find('/', 10) == std::string::npos) ++top_orphans;
    }
    EXPECT_EQ(std::to_string(top_orphans), report_value(result->report, "orphaned"));
    // A record is recovered from its position, whatever its header says.
    const auto data = app::extract_ntfs(source, 0, std::to_string(plain_txt));
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->bytes.size(), 30000u);
    EXPECT_EQ(core::sha256_hex(data->bytes), icat_digests().at(plain_txt).sha256);
    if (row.label == "parent_cycle") {
      EXPECT_EQ(report_value(result->report, "orphaned"), "2");
      EXPECT_EQ(id_of(result->vfs, "/$ORPHANS/docs/plain.txt"), plain_txt);
      EXPECT_EQ(id_of(result->vfs, "/$ORPHANS/packed"), packed);
      EXPECT_EQ(listing.size(), parse_listing(plain->vfs).size());
    }
  }
}

// A record that cannot be read or parsed is a damaged place named by its byte
// position; the scan goes on, and everything else is listed as before.
TEST(NtfsMode, DamagedRecordsDoNotHideTheVolume) {
  const MftImage clean;
  const core::MemoryBlockSource clean_source(clean.bytes);
  const auto plain = app::scan_ntfs(clean_source, 0, 100);
  ASSERT_TRUE(plain) << plain.error();
  ASSERT_TRUE(plain->damage.empty());
  const std::uint64_t plain_txt = id_of(plain->vfs, "/./docs/plain.txt");
  const std::uint64_t random_bin = id_of(plain->vfs, "/./docs/random.bin");
  const auto at = [&](std::uint64_t n) { return clean.mft + n * 1024; };
  const std::string io_error = core::ReadError::io(EIO).display();

  struct Row {
    std::string label;
    std::function<void(MftImage&, std::vector<drt::ByteRange>&)> damage;
    std::vector<core::DamageEntry> expected;
  };
  const auto bytes_of = [](MftImage& m, std::uint64_t n) { return m.record(n); };
  const std::vector<Row> rows{
      {"bad_signature",
       [&](MftImage& m, auto&) { std::memcpy(bytes_of(m, plain_txt), "FILX", 4); },
       {{at(plain_txt), fmt::format("MFT record {}", plain_txt),
         "invalid NTFS MFT record signature: [46, 49, 4c, 58]"}}},
      // The last two bytes of the first sector no longer match the update sequence number.
      {"torn_sector",
       [&](MftImage& m, auto&) { bytes_of(m, random_bin)[510] ^= 0xFF; },
       {{at(random_bin), fmt::format("MFT record {}", random_bin), "__fixup__"}}},
      {"unreadable_sector",
       [&](MftImage&, std::vector<drt::ByteRange>& fail) {
         fail.push_back({at(plain_txt) + 512, at(plain_txt) + 513});
       },
       {{at(plain_txt), fmt::format("MFT record {}", plain_txt), io_error}}},
      // Zeros among written records, as an imager leaves an unreadable sector, are damage.
      {"zeroed_between_records",
       [&](MftImage& m, auto&) { std::memset(bytes_of(m, plain_txt), 0, 1024); },
       {{at(plain_txt), fmt::format("MFT record {}", plain_txt),
         "invalid NTFS MFT record signature: [00, 00, 00, 00]"}}},
      {"two_places_in_order",
       [&](MftImage& m, std::vector<drt::ByteRange>& fail) {
         std::memcpy(bytes_of(m, random_bin), "FILX", 4);
         fail.push_back({at(plain_txt), at(plain_txt) + 1});
       },
       {{at(std::min(plain_txt, random_bin)), "", ""}, {at(std::max(plain_txt, random_bin)), "", ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    MftImage image;
    std::vector<drt::ByteRange> fail;
    row.damage(image, fail);
    drt::ScriptedSource source(image.bytes);
    source.fail_ranges = fail;
    const auto result = app::scan_ntfs(source, 0, 100);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->damage.size(), row.expected.size());
    std::set<std::uint64_t> damaged;
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      const auto& got = result->damage[i];
      const auto& want = row.expected[i];
      EXPECT_EQ(got.position, want.position);
      const std::uint64_t n = (got.position - clean.mft) / 1024;
      damaged.insert(n);
      EXPECT_EQ(got.what, fmt::format("MFT record {}", n));
      if (want.error == "__fixup__") {
        EXPECT_TRUE(got.error.starts_with("NTFS fixup mismatch")) << got.error;
      } else if (!want.error.empty()) {
        EXPECT_EQ(got.error, want.error);
      }
      EXPECT_EQ(got.error.find("(MFT record"), std::string::npos) << "the place is not repeated: " << got.error;
    }
    // Every other entry is listed exactly as on the clean volume.
    std::string expected_vfs;
    for (const auto& line : lines_of(plain->vfs)) {
      if (!damaged.contains(parse_listing(line + "\n").front().id)) expected_vfs += line + "\n";
    }
    EXPECT_EQ(result->vfs, expected_vfs);
    // A listed file past the damaged records is recovered as sleuthkit reads it.
    const auto digests = icat_digests();
    std::uint64_t last_file = 0;
    for (const auto& l : parse_listing(expected_vfs)) {
      if (l.kind == "File" && l.id < kStreamStep && digests.contains(l.id)) last_file = std::max(last_file, l.id);
    }
    ASSERT_GT(last_file, *damaged.rbegin());
    const auto data = app::extract_ntfs(source, 0, std::to_string(last_file));
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(core::sha256_hex(data->bytes), digests.at(last_file).sha256);
    // The damaged record itself is not recovered: its error names its place.
    const auto refused = app::extract_ntfs(source, 0, std::to_string(*damaged.begin()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().ends_with(
        fmt::format("(MFT record {} at byte {})", *damaged.begin(), result->damage.front().position)))
        << refused.error();
    // The report counts what was read, then names the damaged places.
    EXPECT_EQ(report_value(result->report, "records_scanned"), std::to_string(100 - damaged.size()));
    std::string tail = fmt::format("damaged_places: {}\n", damaged.size());
    for (const auto& d : result->damage) {
      tail += fmt::format("damaged_place: {} at byte {}: {}\n", d.what, d.position, d.error);
    }
    EXPECT_TRUE(result->report.ends_with("\ndata_run_count: " + report_value(result->report, "data_run_count") +
                                         "\nmft_records: " + report_value(result->report, "mft_records") +
                                         "\nmft_layout: runs\n" + tail))
        << result->report;
  }
}

// The command hands the damaged places to the job it runs as, too.
TEST(NtfsMode, TheJobHearsOfTheDamagedPlaces) {
  MftImage image;
  std::memcpy(image.record(70), "FILX", 4);
  test::TempDir dir;
  const auto path = dir / "damaged.img";
  test::write_file(path, image.bytes);
  const core::JobContext job;
  const auto result = app::run_recovery_scan(ScanArgs{path, "ntfs", 0, 100}, job);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->damage.size(), 1u);
  EXPECT_EQ(result->damage.front().position, image.mft + 70 * 1024);
  EXPECT_EQ(job.damage(), result->damage);
}

// A count past the MFT's records reads the MFT to its end and no further:
// nothing past it is unused or damage.
TEST(NtfsMode, CountPastTheMftReadsItWhole) {
  const auto whole = scan(kImage, 0, 139);
  EXPECT_EQ(report_value(whole.report, "mft_records"), "139");
  for (const std::uint64_t count : {std::uint64_t{140}, std::uint64_t{5000}, app::kWholeMft}) {
    const auto result = scan(kImage, 0, count);
    EXPECT_TRUE(result.damage.empty());
    EXPECT_EQ(result.vfs, whole.vfs);
    EXPECT_EQ(result.report, whole.report);
  }
  EXPECT_EQ(whole.report.find("unused_records"), std::string::npos);
}

}  // namespace

namespace {

// Where record 0 of the MFT is damaged, $MFTMirr's copy gives the layout;
// where that is damaged too, the MFT is read as one stretch and a whole-MFT
// scan ends where the records run out. Either way the other records are
// listed as on the clean volume and record 0 is the one damaged place.
TEST(NtfsMode, DamagedRecordZeroFallsBackToTheMirrorThenToOneStretch) {
  const auto clean = scan(kImage, 0, app::kWholeMft);
  std::string without_mft;
  for (const auto& line : lines_of(clean.vfs)) {
    if (parse_listing(line + "\n").front().id != 0) without_mft += line + "\n";
  }
  MftImage image;
  image.record(0)[0] = 'X';
  std::uint64_t mirror = 0;
  for (int i = 0; i < 8; ++i) mirror |= std::uint64_t{image.bytes[0x38 + i]} << (8 * i);
  mirror *= 4096;
  struct Row {
    const char* label;
    bool damage_mirror;
    std::string layout_lines;
  };
  for (const Row& row : {Row{"mirror", false, "mft_records: 139\nmft_layout: mirror_runs\n"},
                         Row{"one stretch", true, "mft_layout: contiguous\n"}}) {
    SCOPED_TRACE(row.label);
    if (row.damage_mirror) image.bytes[mirror] = 'X';
    test::TempDir dir;
    const auto path = dir / "damaged.img";
    test::write_file(path, image.bytes);
    const auto result = scan(path, 0, app::kWholeMft);
    EXPECT_EQ(result.vfs, without_mft);
    ASSERT_EQ(result.damage.size(), 1u);
    EXPECT_EQ(result.damage.front().what, "MFT record 0");
    EXPECT_NE(result.report.find("\ndata_run_count: " + report_value(result.report, "data_run_count") + "\n" +
                                 row.layout_lines),
              std::string::npos)
        << result.report;
  }
}

}  // namespace
