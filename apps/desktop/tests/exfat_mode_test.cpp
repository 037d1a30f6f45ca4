// Mode "exfat" of both commands on the volume made by mkfs.exfat and exfat-fuse,
// checked against what sleuthkit says of the same image.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/sources.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
using app::ExtractArgs;
using app::ScanArgs;
namespace drt = data_recovery::testing;

const std::string kImages = DR_SOURCE_DIR "/fixtures/images/";
const std::string kImage = kImages + "exfat_image.img";
constexpr std::uint64_t kPrefix = 1 << 20;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = line.find(sep, start)) != std::string::npos; start = at + 1) {
    fields.push_back(line.substr(start, at - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

struct Listed {
  bool directory = false;
  bool deleted = false;
  std::optional<std::uint64_t> size;  // files only
  bool operator==(const Listed&) const = default;
};

struct ListingLine {
  std::string path;
  Listed what;
  std::uint64_t id = 0;
};

std::vector<ListingLine> parse_listing(const std::string& vfs) {
  std::vector<ListingLine> out;
  for (const auto& line : lines_of(vfs)) {
    const auto f = split(line, '\t');
    EXPECT_EQ(f.size(), 5u) << line;
    if (f.size() != 5) continue;
    ListingLine l;
    l.path = f[0];
    l.what.directory = f[1] == "Directory";
    l.what.deleted = f[2] == "Deleted";
    if (f[3] != "size=-") l.what.size = std::stoull(f[3].substr(5));
    l.id = std::stoull(f[4].substr(3));
    out.push_back(l);
  }
  return out;
}

// sleuthkit's fls -r -p -l, as "/path" -> what it is. Sleuthkit's virtual files
// ($MBR, $FAT1, $OrphanFiles, the bitmap and up-case table) and the volume label
// entry are not files of the volume.
std::map<std::string, Listed> sleuthkit_view() {
  std::map<std::string, Listed> view;
  std::ifstream in(kImages + "exfat_image.fls-long.txt");
  for (std::string line; std::getline(in, line);) {
    const auto f = split(line, '\t');
    if (f.size() < 7) continue;
    const std::string& head = f[0];
    const std::string& name = f[1];
    const bool dir = head.starts_with("d/d");
    if (!dir && !head.starts_with("r/r")) continue;
    if (name.starts_with("$") || name.ends_with("(Volume Label Entry)")) continue;
    Listed l;
    l.directory = dir;
    l.deleted = head.find(" * ") != std::string::npos;
    if (!dir) l.size = std::stoull(f[6]);
    view["/" + name] = l;
  }
  return view;
}

// "/path" -> SHA-256, from a "<inode> <sha256> <path>" or "<sha256>  ./<path>" file.
std::map<std::string, std::string> digests(const std::string& file, bool icat) {
  std::map<std::string, std::string> out;
  std::ifstream in(kImages + file);
  for (std::string line; std::getline(in, line);) {
    if (icat) {
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      out["/" + line.substr(second + 1)] = line.substr(first + 1, second - first - 1);
    } else {
      out[line.substr(68)] = line.substr(0, 64);  // "<64 hex>  ./path"
    }
  }
  return out;
}

// fsstat's "<label>: <a> - <b>" and "<label>: <n>" lines.
std::map<std::string, std::string> fsstat_values() {
  std::map<std::string, std::string> out;
  std::ifstream in(kImages + "exfat_image.fsstat.txt");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) out[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return out;
}

app::ScanResult scan(const std::string& path, std::uint64_t offset = 0) {
  auto result = app::run_recovery_scan(ScanArgs{path, "exfat", offset, 0});
  EXPECT_TRUE(result) << result.error();
  return result.value_or(app::ScanResult{});
}

std::vector<std::uint8_t> image_bytes() { return test::read_file(kImage); }

TEST(ExFatMode, ListingMatchesSleuthkit) {
  const auto listing = parse_listing(scan(kImage).vfs);
  std::map<std::string, Listed> ours;
  for (const auto& l : listing) {
    EXPECT_FALSE(l.path.starts_with("/$ORPHANS")) << l.path;
    EXPECT_TRUE(ours.emplace(l.path, l.what).second) << "listed twice: " << l.path;
  }
  const auto theirs = sleuthkit_view();
  EXPECT_EQ(ours, theirs);
  // What the volume was built to hold is really there.
  for (const char* path : {"/hello.txt", "/docs", "/docs/readme.md", "/docs/nested/deeper/leaf.txt",
                           "/資料夾/檔案說明.txt", "/😀 smile.txt", "/frag/fragmented.bin", "/old_dir"}) {
    EXPECT_TRUE(ours.contains(path)) << path;
  }
  EXPECT_EQ(ours.at("/empty.txt").size, 0u);
  EXPECT_TRUE(ours.at("/old_dir").deleted);
  EXPECT_TRUE(ours.at("/old_dir/inner.txt").deleted);
  EXPECT_TRUE(ours.at("/deleted_contiguous.bin").deleted);
}

// Every file, live and deleted, comes back as icat gives it; except the
// deleted pads whose one cluster /frag/fragmented.bin took over. icat gives
// that file's bytes for them; here they are missing, not another's data.
TEST(ExFatMode, EveryFileMatchesIcat) {
  const auto source = core::FileBlockSource::open(kImage);
  ASSERT_TRUE(source);
  const auto icat = digests("exfat_image.icat.sha256", true);
  const std::set<std::string> taken_over{"/frag/pad4.bin", "/frag/pad6.bin"};
  int live = 0, deleted = 0;
  for (const auto& l : parse_listing(scan(kImage).vfs)) {
    if (l.what.directory) continue;
    const auto data = app::extract_exfat(*source, 0, std::to_string(l.id));
    ASSERT_TRUE(data) << l.path << ": " << data.error();
    EXPECT_EQ(data->bytes.size(), *l.what.size) << l.path;
    EXPECT_FALSE(data->source_record);
    if (taken_over.contains(l.path)) {
      EXPECT_EQ(data->missing, (std::vector<safe_writer::MissingRange>{{0, 4096}})) << l.path;
      EXPECT_EQ(data->bytes, std::vector<std::uint8_t>(4096, 0)) << l.path;
      continue;
    }
    EXPECT_EQ(core::sha256_hex(data->bytes), icat.at(l.path)) << l.path;
    EXPECT_TRUE(data->missing.empty()) << l.path;
    ++(l.what.deleted ? deleted : live);
  }
  EXPECT_EQ(live, 14);
  EXPECT_EQ(deleted, 3);
}

TEST(ExFatMode, DeletedContiguousFileComesBackWhole) {
  const auto source = core::FileBlockSource::open(kImage);
  ASSERT_TRUE(source);
  const auto originals = digests("exfat_image.originals.sha256", false);
  for (const auto& l : parse_listing(scan(kImage).vfs)) {
    if (l.path != "/deleted_contiguous.bin") continue;
    ASSERT_TRUE(l.what.deleted);
    const auto data = app::extract_exfat(*source, 0, std::to_string(l.id));
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(data->bytes.size(), 4 * 4096 + 100u);
    EXPECT_EQ(core::sha256_hex(data->bytes), originals.at("deleted_contiguous.bin"));
    return;
  }
  FAIL() << "deleted_contiguous.bin is not listed";
}

TEST(ExFatMode, ReportAgreesWithFsstat) {
  const auto fsstat = fsstat_values();
  const auto sectors = [](const std::string& range) { return split(range, ' '); };  // "a - b"
  const auto fat = sectors(fsstat.at("* FAT 1"));
  const auto heap = sectors(fsstat.at("** Cluster Heap"));
  const auto clusters = sectors(fsstat.at("Cluster Range"));
  const std::uint64_t sector = std::stoull(fsstat.at("Sector Size"));
  const std::uint64_t cluster = std::stoull(fsstat.at("Cluster Size"));
  const auto view = sleuthkit_view();
  std::size_t files = 0, deleted = 0;
  for (const auto& [path, what] : view) {
    files += what.directory ? 0 : 1;
    deleted += what.deleted ? 1 : 0;
  }
  const std::string expected = fmt::format(
      "exFAT Volume Report\nbytes_per_sector: {}\nsectors_per_cluster: {}\ncluster_size: {}\nfat_offset: {}\n"
      "fat_length: {}\ncluster_heap_offset: {}\ncluster_count: {}\nrecords_scanned: {}\nfiles: {}\ndeleted: {}\n"
      "extractable_files: {}",
      sector, cluster / sector, cluster, fat[0], std::stoull(fat[2]) - std::stoull(fat[0]) + 1, heap[0],
      std::stoull(clusters[2]) - std::stoull(clusters[0]) + 1, view.size(), files, deleted, view.size());
  EXPECT_EQ(scan(kImage).report, expected);
  // The figures the volume was built with.
  EXPECT_EQ(expected,
            "exFAT Volume Report\nbytes_per_sector: 512\nsectors_per_cluster: 8\ncluster_size: 4096\nfat_offset: 24\n"
            "fat_length: 8\ncluster_heap_offset: 32\ncluster_count: 1020\nrecords_scanned: 25\nfiles: 19\n"
            "deleted: 6\nextractable_files: 25");
}

TEST(ExFatMode, SameVolumeBehindAPrefixListsIdentically) {
  test::TempDir dir;
  auto bytes = image_bytes();
  bytes.insert(bytes.begin(), kPrefix, 0xA5);
  const auto prefixed = dir / "prefixed.img";
  test::write_file(prefixed, bytes);

  const auto plain = scan(kImage);
  const auto behind = scan(prefixed, kPrefix);
  EXPECT_EQ(behind.report, plain.report);
  const auto a = parse_listing(plain.vfs);
  const auto b = parse_listing(behind.vfs);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(b[i].path, a[i].path);
    EXPECT_EQ(b[i].what, a[i].what);
    EXPECT_EQ(b[i].id, a[i].id + kPrefix) << a[i].path;  // ids are absolute positions
  }
  // Recovery behind the prefix gives the same bytes.
  const auto source = core::FileBlockSource::open(prefixed);
  ASSERT_TRUE(source);
  for (const auto& l : b) {
    if (l.path != "/frag/fragmented.bin") continue;
    const auto data = app::extract_exfat(*source, kPrefix, std::to_string(l.id));
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(core::sha256_hex(data->bytes), digests("exfat_image.icat.sha256", true).at(l.path));
  }
  // Offset 0 of the prefixed copy is not a volume; its bytes are not UTF-8.
  EXPECT_EQ(app::run_recovery_scan(ScanArgs{prefixed, "exfat", 0, 0}).error(), R"(Invalid exFAT OEM ID: "")");
}

std::uint64_t id_of(const std::string& vfs, const std::string& path) {
  for (const auto& l : parse_listing(vfs)) {
    if (l.path == path) return l.id;
  }
  ADD_FAILURE() << path << " is not listed";
  return 0;
}

TEST(ExFatMode, CommandErrors) {
  test::TempDir dir;
  const auto zeros = dir / "zeros.img";
  test::write_file(zeros, std::vector<std::uint8_t>(8192, 0));
  // The FAT placed past the end of the source: the root's chain cannot be read.
  auto far_fat = image_bytes();
  far_fat[80] = far_fat[81] = far_fat[82] = far_fat[83] = 0xFF;
  const auto far_fat_path = dir / "far_fat.img";
  test::write_file(far_fat_path, far_fat);
  const std::string size = std::to_string(image_bytes().size());
  const std::string missing = dir / "missing.img";
  const std::string hello = std::to_string(id_of(scan(kImage).vfs, "/hello.txt"));

  struct Case {
    std::string path;
    std::uint64_t offset;
    std::optional<std::string> id;  // nothing: scan
    std::string error;
  };
  const std::string zeros_oem = R"(Invalid exFAT OEM ID: "\0\0\0\0\0\0\0\0")";
  const std::vector<Case> cases{
      {missing, 0, std::nullopt, "找不到指定的來源映像檔或設備：" + missing},
      {missing, 0, "1", "找不到指定的來源映像檔：" + missing},
      {zeros, 0, std::nullopt, zeros_oem},
      {zeros, 0, "12x", zeros_oem},  // the boot sector is read before the id is parsed
      {kImage, 4194304, std::nullopt,
       "Read error: read range is outside source: offset=4194304, length=512, size=" + size},
      {far_fat_path, 0, std::nullopt,
       fmt::format("Read error: read range is outside source: offset={}, length=4, size={} (FAT entry of cluster 5)",
                   0xFFFFFFFFull * 512 + 4 * 5, size)},
      // The entry set is read where it lies, so a root chain that cannot be
      // followed no longer hides the file; here the output beside the source
      // is what is refused.
      {far_fat_path, 0, hello,
       fmt::format("output path {} must not be inside source directory {}", dir / "out.bin", dir.path().string())},
      {kImage, 0, "12x", "無效的 Entry ID: invalid digit found in string"},
      {kImage, 0, "", "無效的 Entry ID: cannot parse integer from empty string"},
      {kImage, 0, "-5", "無效的 Entry ID: invalid digit found in string"},
      {kImage, 0, "18446744073709551616", "無效的 Entry ID: number too large to fit in target type"},
      {kImage, 0, "1", "找不到該 Entry ID 的項目"},
      {kImage, 0, std::to_string(std::stoull(hello) + 32), "找不到該 Entry ID 的項目"},
  };
  const auto before = core::sha256_hex(image_bytes());
  const auto mtime = test::mtime_ns(kImage);
  for (const auto& c : cases) {
    if (c.id) {
      const auto out = dir / "out.bin";
      const auto result = app::run_recovery_extract(ExtractArgs{c.path, "exfat", c.offset, *c.id, out});
      ASSERT_FALSE(result) << c.path << " id " << *c.id;
      EXPECT_EQ(result.error(), c.error) << c.path << " id " << *c.id;
      EXPECT_FALSE(std::filesystem::exists(out));
    } else {
      const auto result = app::run_recovery_scan(ScanArgs{c.path, "exfat", c.offset, 0});
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error(), c.error) << c.path;
    }
  }
  EXPECT_EQ(core::sha256_hex(image_bytes()), before);
  EXPECT_EQ(test::mtime_ns(kImage), mtime);
}

TEST(ExFatMode, ExtractWritesTheFileAndItsManifest) {
  test::TempDir out;
  const auto before = core::sha256_hex(image_bytes());
  const auto mtime = test::mtime_ns(kImage);
  const auto vfs = scan(kImage).vfs;
  const auto originals = digests("exfat_image.originals.sha256", false);
  struct Want {
    std::string path, original;
    std::uint64_t size;
  };
  for (const auto& w :
       {Want{"/hello.txt", "hello.txt", 14}, Want{"/deleted_contiguous.bin", "deleted_contiguous.bin", 16484},
        Want{"/資料夾/檔案說明.txt", "資料夾/檔案說明.txt", 13}}) {
    const std::string target = out / ("recovered_" + std::to_string(w.size));
    const auto message =
        app::run_recovery_extract(ExtractArgs{kImage, "exfat", 0, "+" + std::to_string(id_of(vfs, w.path)), target});
    ASSERT_TRUE(message) << message.error();
    const auto written = test::read_file(target);
    EXPECT_EQ(core::sha256_hex(written), originals.at(w.original)) << w.path;
    const auto lines = lines_of(*message);
    ASSERT_EQ(lines.size(), 5u) << *message;
    EXPECT_EQ(lines[0], "✓ 成功復原 exFAT 檔案！");
    EXPECT_EQ(lines[1], "輸出路徑：" + target);
    EXPECT_EQ(lines[2], "雜湊清單：" + target + ".manifest.txt");
    EXPECT_EQ(lines[3], fmt::format("大小：{} 位元組", w.size));
    EXPECT_EQ(lines[4], "SHA-256：" + originals.at(w.original));
    EXPECT_FALSE(message->ends_with("\n"));
    EXPECT_TRUE(std::filesystem::exists(target + ".manifest.txt"));
  }
  EXPECT_EQ(core::sha256_hex(image_bytes()), before);
  EXPECT_EQ(test::mtime_ns(kImage), mtime);
}

TEST(ExFatMode, DeclaredLengthBeyondTheSourceIsRefused) {
  test::TempDir dir;
  auto bytes = image_bytes();
  const auto vfs = scan(kImage).vfs;
  const std::uint64_t hello = id_of(vfs, "/hello.txt");
  // DataLength of hello.txt's stream extension (the set's second slot) set to 2^40.
  for (int i = 0; i < 8; ++i) bytes[hello + 32 + 24 + i] = i == 5 ? 1 : 0;
  const auto damaged = dir / "damaged.img";
  test::write_file(damaged, bytes);
  const auto listing = app::run_recovery_scan(ScanArgs{damaged, "exfat", 0, 0});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_NE(listing->vfs.find("/hello.txt\tFile\tAllocated\tsize=1099511627776\t"), std::string::npos);
  const auto result =
      app::run_recovery_extract(ExtractArgs{damaged, "exfat", 0, std::to_string(hello), dir / "out.bin"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), fmt::format("Data length 1099511627776 exceeds the {} bytes the source holds from the "
                                        "cluster heap on",
                                        bytes.size() - 32 * 512));
}

// 1,111 directories made by exfat-fuse: every one is listed, as sleuthkit
// lists them, and nothing is reported damaged.
TEST(ExFatMode, EveryDirectoryOfALargeTreeIsListed) {
  const std::string image = kImages + "exfat_many_dirs.img";
  std::set<std::string> theirs;
  std::ifstream in(kImages + "exfat_many_dirs.fls.txt");
  for (std::string line; std::getline(in, line);) {
    const auto f = split(line, '\t');
    if (f.size() != 2 || f[1].starts_with("$") || f[1].ends_with("(Volume Label Entry)")) continue;
    theirs.insert("/" + f[1]);
  }
  ASSERT_EQ(theirs.size(), 11u + 1100 + 1100);
  const auto result = scan(image);
  std::set<std::string> ours;
  std::size_t directories = 0;
  for (const auto& l : parse_listing(result.vfs)) {
    EXPECT_TRUE(ours.insert(l.path).second) << "listed twice: " << l.path;
    directories += l.what.directory ? 1 : 0;
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(directories, 1111u);
  const auto report = lines_of(result.report);
  ASSERT_EQ(report.size(), 12u) << result.report;
  EXPECT_EQ(report[8], "records_scanned: 2211");
  EXPECT_EQ(report[9], "files: 1100");
}

// sleuthkit's fls -r -p (or -d) of a fixture, as "/path" -> what it is, without
// its virtual files and the volume label entry.
std::map<std::string, Listed> fls_view(const std::string& file) {
  std::map<std::string, Listed> view;
  std::ifstream in(kImages + file);
  for (std::string line; std::getline(in, line);) {
    const auto f = split(line, '\t');
    if (f.size() != 2 || f[1].starts_with("$") || f[1].ends_with("(Volume Label Entry)")) continue;
    if (!f[0].starts_with("d/d") && !f[0].starts_with("r/r")) continue;
    view["/" + f[1]] = Listed{f[0].starts_with("d/d"), f[0].find(" * ") != std::string::npos, std::nullopt};
  }
  return view;
}

// A volume made by exfat-fuse with deleted directories (one of them a tree)
// and a deleted file whose chain the driver freed, written into holes between
// live files: listed, and recovered, as sleuthkit does. One difference: fls
// lists homes/new_home_with_a_long_name/note.txt a second time under the
// deleted homes/old_home, whose cluster the new directory took over; here
// old_home lists nothing of it.
TEST(ExFatMode, DeletedDirectoriesAndFilesAsSleuthkitSeesThem) {
  const std::string image = kImages + "exfat_deleted.img";
  auto theirs = fls_view("exfat_deleted.fls.txt");
  ASSERT_EQ(theirs.erase("/homes/old_home/note.txt"), 1u);
  const auto result = scan(image);
  std::map<std::string, Listed> ours;
  std::set<std::string> our_deleted;
  for (const auto& l : parse_listing(result.vfs)) {
    EXPECT_TRUE(ours.emplace(l.path, Listed{l.what.directory, l.what.deleted, std::nullopt}).second) << l.path;
    if (l.what.deleted) our_deleted.insert(l.path);
  }
  EXPECT_EQ(ours, theirs);
  std::set<std::string> their_deleted;
  for (const auto& [path, what] : fls_view("exfat_deleted.fls-deleted.txt")) their_deleted.insert(path);
  EXPECT_EQ(our_deleted, their_deleted);
  EXPECT_TRUE(result.damage.empty());

  const auto source = core::FileBlockSource::open(image);
  ASSERT_TRUE(source);
  std::map<std::string, std::string> icat;
  std::ifstream in(kImages + "exfat_deleted.icat.sha256");
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    icat["/" + line.substr(second + 1)] = line.substr(first + 1, second - first - 1);
  }
  std::map<std::string, std::string> ours_digests;
  for (const auto& l : parse_listing(result.vfs)) {
    if (l.what.directory) continue;
    const auto data = app::extract_exfat(*source, 0, std::to_string(l.id));
    ASSERT_TRUE(data) << l.path << ": " << data.error();
    EXPECT_EQ(data->bytes.size(), *l.what.size) << l.path;
    EXPECT_TRUE(data->missing.empty()) << l.path;
    EXPECT_EQ(core::sha256_hex(data->bytes), icat.at(l.path)) << l.path;
    ours_digests[l.path.substr(1)] = core::sha256_hex(data->bytes);
  }
  EXPECT_EQ(ours_digests.size(), icat.size() - 4);  // fls's virtual files, label and second note.txt
  // The deleted files are the files as they were written.
  std::ifstream originals(kImages + "exfat_deleted.originals.sha256");
  int deleted_checked = 0;
  for (std::string line; std::getline(originals, line);) {
    const std::string path = line.substr(68);  // "<64 hex>  ./path"
    if (path.starts_with("gone/") || path == "frag_deleted.bin") {
      EXPECT_EQ(ours_digests.at(path), line.substr(0, 64)) << path;
      ++deleted_checked;
    }
  }
  EXPECT_EQ(deleted_checked, 4);

  // Through the command, streamed to the output: whole, with the check mark.
  test::TempDir out;
  const auto message = app::run_recovery_extract(
      ExtractArgs{image, "exfat", 0, std::to_string(id_of(result.vfs, "/frag_deleted.bin")), out / "frag.bin"});
  ASSERT_TRUE(message) << message.error();
  EXPECT_TRUE(message->starts_with("✓ 成功復原 exFAT 檔案！")) << *message;
  EXPECT_EQ(core::sha256_hex(test::read_file(out / "frag.bin")), ours_digests.at("frag_deleted.bin"));
}

// The clusters of /frag/fragmented.bin (24,569 bytes, six 4 KiB clusters) and
// the first FAT's position in the fixture.
constexpr std::uint32_t kFragmented[] = {29, 31, 33, 34, 35, 36};
constexpr std::uint64_t kFatStart = 24 * 512;
constexpr std::uint32_t kRootCluster = 5;

void set_fat(std::vector<std::uint8_t>& bytes, std::uint32_t cluster, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[kFatStart + 4 * cluster + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A chain that does not cover the data length gives the clusters it reaches,
// zeros for the rest, and a partial result that names the missing range: in
// the message, in the manifest and in the extract's answer. Never other bytes
// with the check mark.
TEST(ExFatMode, BrokenChainsRecoverPartialFiles) {
  const auto source = core::FileBlockSource::open(kImage);
  ASSERT_TRUE(source);
  const std::string fragmented = std::to_string(id_of(scan(kImage).vfs, "/frag/fragmented.bin"));
  const auto whole = app::extract_exfat(*source, 0, fragmented);
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->bytes.size(), 24'569u);
  EXPECT_TRUE(whole->missing.empty());

  struct Case {
    std::string name;
    std::uint32_t cluster;  // whose FAT entry is changed
    std::uint32_t value;
    std::uint64_t covered;  // bytes the chain still reaches
  };
  const std::vector<Case> cases{
      {"loops back to its start", kFragmented[1], kFragmented[0], 8192},
      {"loops on itself", kFragmented[3], kFragmented[3], 16384},
      {"ends early", kFragmented[1], 0xFFFFFFFF, 8192},
      {"freed", kFragmented[2], 0, 12288},
      {"leaves the heap", kFragmented[3], 5000, 16384},
      {"bad cluster mark", kFragmented[4], 0xFFFFFFF7, 20480},
  };
  test::TempDir dir, outputs;  // the output never goes beside the source
  for (const auto& c : cases) {
    auto bytes = image_bytes();
    set_fat(bytes, c.cluster, c.value);
    const auto damaged = dir / ("damaged_" + std::to_string(&c - cases.data()) + ".img");
    test::write_file(damaged, bytes);
    const auto before = core::sha256_hex(bytes);
    const auto mtime = test::mtime_ns(damaged);

    auto expected = whole->bytes;
    std::fill(expected.begin() + static_cast<std::ptrdiff_t>(c.covered), expected.end(), 0);
    const std::string range = fmt::format("{}-24569", c.covered);
    const auto out = outputs / ("out_" + std::to_string(&c - cases.data()) + ".bin");
    const auto message = app::run_recovery_extract(ExtractArgs{damaged, "exfat", 0, fragmented, out});
    ASSERT_TRUE(message) << c.name << ": " << message.error();
    const auto lines = lines_of(*message);
    ASSERT_EQ(lines.size(), 6u) << *message;
    EXPECT_EQ(lines[0], "⚠ 僅部分復原 exFAT 檔案：部分資料無法取得") << c.name;
    EXPECT_EQ(lines[3], "大小：24569 位元組") << c.name;
    EXPECT_EQ(lines[4], "SHA-256：" + core::sha256_hex(expected)) << c.name;
    EXPECT_EQ(lines[5], "缺少的區段（位元組，以零填補）：" + range) << c.name;
    EXPECT_EQ(test::read_file(out), expected) << c.name;
    const auto manifest = test::read_file(out + ".manifest.txt");
    const std::string manifest_text(manifest.begin(), manifest.end());
    EXPECT_NE(manifest_text.find("\nstatus=partial\nmissing_range=" + range + "\n"), std::string::npos)
        << c.name << ":\n"
        << manifest_text;
    EXPECT_EQ(core::sha256_hex(test::read_file(damaged)), before);
    EXPECT_EQ(test::mtime_ns(damaged), mtime);
  }
}

// The root's chain loops on itself, its cluster has no end-of-directory slot,
// and two directories name the root's cluster as theirs: the listing holds
// every root entry once, the two directories' own contents are gone, and the
// report names the three directories after its twelve lines.
TEST(ExFatMode, RootLoopIsListedOnceAndNamed) {
  auto bytes = image_bytes();
  set_fat(bytes, kRootCluster, kRootCluster);
  const std::uint64_t root = 32 * 512 + (kRootCluster - 2) * 4096;
  for (std::uint64_t at = root; at < root + 4096; at += 32) {
    if (bytes[at] == 0) bytes[at] = 0x20;  // an unused slot instead of the end of the directory
  }
  const auto vfs = scan(kImage).vfs;
  const std::uint64_t docs = id_of(vfs, "/docs");
  const std::uint64_t frag = id_of(vfs, "/frag");
  for (const std::uint64_t set : {docs, frag}) {
    for (int i = 0; i < 4; ++i) bytes[set + 32 + 20 + i] = static_cast<std::uint8_t>(kRootCluster >> (8 * i));
  }
  test::TempDir dir, outputs;
  const auto looped = dir / "looped.img";
  test::write_file(looped, bytes);

  const auto result = scan(looped);
  std::vector<std::string> expected_paths;
  for (const auto& l : parse_listing(vfs)) {
    if (!l.path.starts_with("/docs/") && !l.path.starts_with("/frag/")) expected_paths.push_back(l.path);
  }
  std::vector<std::string> paths;
  for (const auto& l : parse_listing(result.vfs)) paths.push_back(l.path);
  EXPECT_EQ(paths, expected_paths);
  const auto report = lines_of(result.report);
  ASSERT_EQ(report.size(), 16u) << result.report;
  EXPECT_EQ(report[8], fmt::format("records_scanned: {}", expected_paths.size()));
  const std::uint64_t root_at = root;
  const std::vector<core::DamageEntry> damage{
      {root_at, "root directory (cluster 5)", "the FAT chain from cluster 5 loops back to cluster 5 after 1 cluster"},
      {root_at, fmt::format("directory /docs (id {}, cluster 5)", docs),
       "its first cluster 5 belongs to a directory listed before"},
      {root_at, fmt::format("directory /frag (id {}, cluster 5)", frag),
       "its first cluster 5 belongs to a directory listed before"}};
  EXPECT_EQ(result.damage, damage);
  EXPECT_EQ(report[12], "damaged_places: 3");
  for (std::size_t i = 0; i < damage.size(); ++i) {
    EXPECT_EQ(report[13 + i],
              fmt::format("damaged_place: {} at byte {}: {}", damage[i].what, damage[i].position, damage[i].error));
  }
  // A file of the root still comes back whole.
  const auto message = app::run_recovery_extract(
      ExtractArgs{looped, "exfat", 0, std::to_string(id_of(result.vfs, "/hello.txt")), outputs / "hello.out"});
  ASSERT_TRUE(message) << message.error();
  EXPECT_TRUE(message->starts_with("✓ 成功復原 exFAT 檔案！"));
}

// A directory that cannot be read is a damaged place at its first cluster, or
// at its entry when that cluster lies outside the heap; the walk goes on and
// everything outside that directory is listed as before.
TEST(ExFatMode, DamagedDirectoriesDoNotHideTheVolume) {
  const auto bytes = image_bytes();
  const auto clean = scan(kImage);
  ASSERT_TRUE(clean.damage.empty());
  const std::uint64_t docs = id_of(clean.vfs, "/docs");
  const auto first_cluster = [&](const std::vector<std::uint8_t>& b) {
    std::uint32_t c = 0;
    for (int i = 0; i < 4; ++i) c |= std::uint32_t{b[docs + 32 + 20 + i]} << (8 * i);
    return c;
  };
  const std::uint32_t docs_cluster = first_cluster(bytes);
  const std::uint64_t docs_at = 32 * 512 + std::uint64_t{docs_cluster - 2} * 4096;

  struct Row {
    std::string label;
    std::uint32_t cluster;             // written as /docs's first cluster
    std::vector<drt::ByteRange> fail;  // unreadable ranges
    std::uint64_t position;
    std::string error_start;
  };
  const std::vector<Row> rows{
      {"unreadable_cluster", docs_cluster, {{docs_at + 100, docs_at + 101}}, docs_at, "Read error: "},
      {"cluster_outside_heap", 0x00FFFFFF, {}, docs, "Invalid cluster: 16777215"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto damaged = bytes;
    for (int i = 0; i < 4; ++i) damaged[docs + 32 + 20 + i] = static_cast<std::uint8_t>(row.cluster >> (8 * i));
    drt::ScriptedSource source(damaged);
    source.fail_ranges = row.fail;
    const auto result = app::scan_exfat(source, 0);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->damage.size(), 1u) << result->report;
    const auto& place = result->damage.front();
    EXPECT_EQ(place.position, row.position);
    EXPECT_EQ(place.what, fmt::format("directory /docs (id {}, cluster {})", docs, row.cluster));
    EXPECT_TRUE(place.error.starts_with(row.error_start)) << place.error;
    std::string expected_vfs;
    for (const auto& line : lines_of(clean.vfs)) {
      if (!line.starts_with("/docs/")) expected_vfs += line + "\n";
    }
    EXPECT_EQ(result->vfs, expected_vfs);
    EXPECT_TRUE(result->report.ends_with(
        fmt::format("\ndamaged_places: 1\ndamaged_place: {} at byte {}: {}", place.what, place.position, place.error)))
        << result->report;
  }
}

}  // namespace
