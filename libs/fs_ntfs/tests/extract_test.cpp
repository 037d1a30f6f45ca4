#include "data_recovery/fs_ntfs/extract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/core/sha256.hpp"
#include "data_recovery/fs_ntfs/lznt1.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"

namespace core = data_recovery::core;
namespace ntfs = data_recovery::fs_ntfs;
using Bytes = std::vector<std::uint8_t>;
using data_recovery::testing::HasValue;
using data_recovery::testing::Succeeds;

namespace {

constexpr std::uint64_t kCluster = 4096;

ntfs::NtfsBootSector boot_4k() {
  ntfs::NtfsBootSector boot;
  boot.bytes_per_sector = 512;
  boot.sectors_per_cluster = 8;
  boot.total_sectors = 2048;
  boot.mft_lcn = 4;
  boot.clusters_per_file_record = -10;
  return boot;
}

// A 1 MiB source in which every byte tells its position.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 12));
  return bytes;
}

const Bytes& source_bytes() {
  static const Bytes bytes = pattern(1 << 20);
  return bytes;
}

Bytes slice(const Bytes& bytes, std::uint64_t at, std::uint64_t n) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
}

ntfs::NtfsAttribute resident_data(Bytes value, std::uint16_t flags = 0, std::optional<std::string> name = {}) {
  ntfs::NtfsAttribute a;
  a.type_code = 0x80;
  a.attribute_type = ntfs::AttributeType::Data;
  a.flags = flags;
  a.name = std::move(name);
  a.form = ntfs::attribute_forms::Resident{static_cast<std::uint32_t>(value.size()), 24, 0};
  a.value = ntfs::attribute_values::Resident{std::move(value)};
  return a;
}

// Runs given as (lcn or sparse, length); VCNs follow one another as the parser makes them.
ntfs::NtfsAttribute runs_data(std::uint64_t data_size,
                              std::vector<std::pair<std::optional<std::int64_t>, std::uint64_t>> runs,
                              std::uint16_t flags = 0, std::uint16_t unit = 0, std::optional<std::string> name = {}) {
  ntfs::NtfsAttribute a;
  a.type_code = 0x80;
  a.attribute_type = ntfs::AttributeType::Data;
  a.non_resident = true;
  a.flags = flags;
  a.name = std::move(name);
  ntfs::attribute_forms::NonResident form;
  form.compression_unit = unit;
  form.data_size = data_size;
  form.allocated_size = data_size;
  form.initialized_size = data_size;
  a.form = form;
  ntfs::attribute_values::DataRuns value;
  std::uint64_t vcn = 0;
  for (const auto& [lcn, length] : runs) {
    value.runs.push_back({lcn, vcn, length});
    vcn += length;
  }
  a.value = value;
  return a;
}

ntfs::MftRecord record_with(std::vector<ntfs::NtfsAttribute> attributes) {
  ntfs::MftRecord r;
  r.signature = {'F', 'I', 'L', 'E'};
  r.in_use = true;
  r.attributes = std::move(attributes);
  return r;
}

std::expected<Bytes, ntfs::NtfsError> extract(const core::BlockSource& source, const ntfs::MftRecord& record,
                                              std::uint64_t volume_offset = 0) {
  return ntfs::extract_file_data(source, boot_4k(), volume_offset, record);
}

std::string error_text(const std::expected<Bytes, ntfs::NtfsError>& result) {
  return result ? std::string("(success)") : result.error().display();
}

// One 4096-byte chunk of `c` as LZNT1: a literal and a reference of length 4095.
Bytes repeated_chunk(std::uint8_t c) { return {0x03, 0xB0, 0x02, c, 0xFC, 0x0F}; }

Bytes stored_chunk(const Bytes& data) {
  Bytes out = {static_cast<std::uint8_t>((data.size() - 1) & 0xFF),
               static_cast<std::uint8_t>(0x30 | ((data.size() - 1) >> 8))};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(ExtractFileData, ResidentPlainAndSparseStreams) {
  const core::MemoryBlockSource source(source_bytes());
  const Bytes& src = source_bytes();
  const Bytes twenty = slice(src, 100, 20);

  EXPECT_THAT(extract(source, record_with({resident_data(twenty)})), HasValue(twenty));
  // The named stream is not the file's data; the first unnamed one is.
  EXPECT_THAT(
      extract(source, record_with({resident_data({1, 2}, 0, "extra"), resident_data(twenty), resident_data({3})})),
      HasValue(twenty));

  // One run of 3 clusters, 10,000 bytes wanted: the run's first 10,000 bytes.
  EXPECT_THAT(extract(source, record_with({runs_data(10000, {{5, 3}})})), HasValue(slice(src, 5 * kCluster, 10000)));
  // Runs that cover 8,192 of 10,000 bytes give 8,192: no fill up to the size.
  EXPECT_THAT(extract(source, record_with({runs_data(10000, {{5, 2}})})), HasValue(slice(src, 5 * kCluster, 8192)));
  // Several runs, out of order on the disk.
  Bytes fragmented = slice(src, 9 * kCluster, kCluster);
  const Bytes tail = slice(src, 2 * kCluster, 2 * kCluster);
  fragmented.insert(fragmented.end(), tail.begin(), tail.end());
  EXPECT_THAT(extract(source, record_with({runs_data(3 * kCluster, {{9, 1}, {2, 2}})})), HasValue(fragmented));
  // A sparse run of 2 clusters, then an allocated one.
  Bytes sparse(2 * kCluster, 0);
  const Bytes data = slice(src, 7 * kCluster, 1000);
  sparse.insert(sparse.end(), data.begin(), data.end());
  EXPECT_THAT(extract(source, record_with({runs_data(2 * kCluster + 1000, {{std::nullopt, 2}, {7, 1}})})),
              HasValue(sparse));
  // A run of no clusters holds nothing to read and is passed over.
  EXPECT_THAT(extract(source, record_with({runs_data(100, {{3, 0}, {4, 1}})})),
              HasValue(slice(src, 4 * kCluster, 100)));
  // The volume offset moves every cluster.
  EXPECT_THAT(extract(source, record_with({runs_data(100, {{5, 1}})}), 512),
              HasValue(slice(src, 5 * kCluster + 512, 100)));
}

TEST(ExtractFileData, RecordsWithoutAnUnnamedStreamGiveNothing) {
  const core::MemoryBlockSource source(source_bytes());
  ntfs::MftRecord directory = record_with({});
  directory.is_directory = true;
  EXPECT_THAT(extract(source, directory), HasValue(Bytes{}));
  EXPECT_THAT(extract(source, record_with({runs_data(100, {{5, 1}}, 0, 0, "notes")})), HasValue(Bytes{}));
  // A non-resident stream without runs is empty whatever its size says.
  EXPECT_THAT(extract(source, record_with({runs_data(5000, {})})), HasValue(Bytes{}));
}

TEST(ExtractFileData, CompressedUnits) {
  Bytes disk = source_bytes();
  // Unit 1 (virtual clusters 16..31): 3 allocated clusters at LCN 40 holding a
  // compressed chunk of 'x' and a stored chunk, then 13 sparse clusters.
  Bytes chunks = repeated_chunk('x');
  const Bytes stored = stored_chunk(slice(disk, 0, 4096));
  chunks.insert(chunks.end(), stored.begin(), stored.end());
  chunks.push_back(0);
  chunks.push_back(0);
  std::fill(disk.begin() + 40 * kCluster, disk.begin() + 43 * kCluster, 0xEE);  // slack after the end marker
  std::copy(chunks.begin(), chunks.end(), disk.begin() + 40 * kCluster);
  const core::MemoryBlockSource source(disk);

  // Unit 0: 16 allocated clusters at LCN 100 are stored raw.
  const auto record = record_with({runs_data(70000, {{100, 16}, {40, 3}, {std::nullopt, 13}}, 0x0001, 4)});
  const auto result = extract(source, record);
  ASSERT_TRUE(result) << error_text(result);
  Bytes expected = slice(disk, 100 * kCluster, 65536);
  expected.insert(expected.end(), 4096, 'x');
  const Bytes pattern_head = slice(disk, 0, 70000 - 65536 - 4096);
  expected.insert(expected.end(), pattern_head.begin(), pattern_head.end());
  EXPECT_EQ(*result, expected);

  // A wholly sparse unit reads as zeros, and so does everything past the runs.
  const auto sparse_first = extract(
      source, record_with({runs_data(3 * 65536, {{std::nullopt, 16}, {40, 3}, {std::nullopt, 13}}, 0x0001, 4)}));
  ASSERT_TRUE(sparse_first) << error_text(sparse_first);
  ASSERT_EQ(sparse_first->size(), 3u * 65536);
  EXPECT_TRUE(std::all_of(sparse_first->begin(), sparse_first->begin() + 65536, [](auto b) { return b == 0; }));
  EXPECT_EQ(slice(*sparse_first, 65536, 4096), Bytes(4096, 'x'));
  EXPECT_EQ(slice(*sparse_first, 65536 + 4096, 4096), slice(disk, 0, 4096));
  EXPECT_TRUE(std::all_of(sparse_first->begin() + 65536 + 8192, sparse_first->end(), [](auto b) { return b == 0; }));

  // Without runs the whole size is zeros.
  EXPECT_THAT(extract(source, record_with({runs_data(5000, {}, 0x0001, 4)})), HasValue(Bytes(5000, 0)));
  // The compressed flag without a unit size is read as plain data.
  EXPECT_THAT(extract(source, record_with({runs_data(100, {{100, 1}}, 0x0001, 0)})),
              HasValue(slice(disk, 100 * kCluster, 100)));
}

// A caller that follows the output (the manifest's digest, hashed while the
// file is read) is told of every final prefix: in order, from a buffer that
// never moves, and each prefix already holds the file's bytes.
TEST(ExtractFileData, TellsAFollowerOfEveryFinalPrefix) {
  const Bytes big = pattern(12 << 20);
  const core::MemoryBlockSource big_source(big);
  const Bytes disk = source_bytes();
  const core::MemoryBlockSource small_source(disk);
  // Plain runs wider than one read block, a sparse run and a cut last run.
  const auto plain = record_with({runs_data(2300 * kCluster - 123, {{100, 1500}, {std::nullopt, 10}, {2000, 790}})});
  Bytes plain_expected = slice(big, 100 * kCluster, 1500 * kCluster);
  plain_expected.insert(plain_expected.end(), 10 * kCluster, 0);
  const Bytes tail = slice(big, 2000 * kCluster, 790 * kCluster - 123);
  plain_expected.insert(plain_expected.end(), tail.begin(), tail.end());
  const auto compressed = record_with({runs_data(70000, {{100, 16}, {std::nullopt, 16}}, 0x0001, 4)});
  Bytes compressed_expected = slice(disk, 100 * kCluster, 65536);
  compressed_expected.resize(70000, 0);

  struct Case {
    const char* name;
    const core::BlockSource* source;
    ntfs::MftRecord record;
    Bytes expected;
    std::size_t min_calls;
  };
  for (const Case& c :
       {Case{"plain", &big_source, plain, plain_expected, 4},
        Case{"compressed", &small_source, compressed, compressed_expected, 1},
        Case{"resident", &small_source, record_with({resident_data(slice(disk, 7, 300))}), slice(disk, 7, 300), 1}}) {
    SCOPED_TRACE(c.name);
    Bytes out = {1, 2, 3};  // replaced
    std::size_t calls = 0;
    std::size_t last_ready = 0;
    const std::uint8_t* first_data = nullptr;
    const auto done = ntfs::extract_file_data_into(
        *c.source, boot_4k(), 0, c.record, out, [&](std::span<const std::uint8_t> output, std::size_t ready) {
          ++calls;
          if (first_data == nullptr) first_data = output.data();
          EXPECT_EQ(output.data(), first_data);
          EXPECT_EQ(output.size(), c.expected.size());
          EXPECT_GE(ready, last_ready);
          ASSERT_LE(ready, c.expected.size());
          EXPECT_TRUE(
              std::equal(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(ready), c.expected.begin()));
          last_ready = ready;
        });
    ASSERT_THAT(done, Succeeds());
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(out.data(), first_data);
    EXPECT_EQ(last_ready, c.expected.size());
    EXPECT_GE(calls, c.min_calls);
    // The plain call gives the same bytes.
    EXPECT_THAT(ntfs::extract_file_data(*c.source, boot_4k(), 0, c.record), HasValue(c.expected));
  }
}

TEST(ExtractFileData, CompressedUnitEdgeCases) {
  Bytes disk = source_bytes();
  // Cluster 50 starts with a header whose signature bits are wrong: no chunk
  // at all, so the unit decodes to nothing and reads as zeros.
  disk[50 * kCluster] = 0x10;
  disk[50 * kCluster + 1] = 0x40;
  // Cluster 60 holds a chunk whose first item reaches before the chunk start.
  const Bytes corrupt = {0x02, 0xB0, 0x01, 0x00, 0x00};
  std::copy(corrupt.begin(), corrupt.end(), disk.begin() + 60 * kCluster);
  disk[60 * kCluster + corrupt.size()] = 0;
  disk[60 * kCluster + corrupt.size() + 1] = 0;
  const core::MemoryBlockSource source(disk);

  EXPECT_THAT(extract(source, record_with({runs_data(6000, {{50, 1}, {std::nullopt, 15}}, 0x0001, 4)})),
              HasValue(Bytes(6000, 0)));
  EXPECT_EQ(error_text(extract(source, record_with({runs_data(6000, {{60, 1}, {std::nullopt, 15}}, 0x0001, 4)}))),
            "NTFS LZNT1 解壓縮失敗");
}

struct Refusal {
  const char* name;
  ntfs::MftRecord record;
  std::string text;
};

class ExtractRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ExtractRefusals, FailWithTheirText) {
  const core::MemoryBlockSource source(source_bytes());
  EXPECT_EQ(error_text(extract(source, GetParam().record)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractRefusals,
    ::testing::Values(
        Refusal{"encrypted_resident", record_with({resident_data({1, 2, 3}, 0x4000)}),
                "EFS 加密檔案目前不受跨平台支援"},
        Refusal{"encrypted_before_runs_are_read", record_with({runs_data(100, {{-5, 1}}, 0x4000)}),
                "EFS 加密檔案目前不受跨平台支援"},
        Refusal{"negative_lcn", record_with({runs_data(100, {{-1, 1}})}),
                "invalid NTFS data run at mapping pairs offset 0"},
        Refusal{"run_past_source", record_with({runs_data(8192, {{1, 1}, {256, 2}})}),
                "read range is outside source: offset=1048576, length=4096, size=1048576"},
        Refusal{"run_length_overflows", record_with({runs_data(100, {{3, std::uint64_t{1} << 60}})}),
                "computed NTFS offset overflows u64"},
        Refusal{"cluster_offset_overflows", record_with({runs_data(100, {{std::int64_t{1} << 62, 1}})}),
                "computed NTFS offset overflows u64"},
        // Zeros the source cannot back: 1 TiB of sparse data.
        Refusal{"sparse_beyond_source",
                record_with({runs_data(std::uint64_t{1} << 40, {{std::nullopt, std::uint64_t{1} << 28}})}),
                "NTFS data of 1099511627776 bytes exceeds the source size of 1048576 bytes"},
        Refusal{"huge_size_beyond_source",
                record_with({runs_data(UINT64_MAX, {{std::nullopt, std::uint64_t{1} << 40}, {5, 1}})}),
                "NTFS data of 4503599627374592 bytes exceeds the source size of 1048576 bytes"},
        Refusal{"compressed_size_beyond_source", record_with({runs_data(std::uint64_t{1} << 21, {{5, 1}}, 0x0001, 4)}),
                "NTFS data of 2097152 bytes exceeds the source size of 1048576 bytes"},
        Refusal{"unit_exponent_64", record_with({runs_data(100, {{5, 1}}, 0x0001, 64)}),
                "unsupported NTFS compression unit of 2^64 clusters"},
        Refusal{"unit_exponent_65535", record_with({runs_data(100, {{5, 1}}, 0x0001, 65535)}),
                "unsupported NTFS compression unit of 2^65535 clusters"},
        Refusal{"unit_bytes_overflow", record_with({runs_data(100, {{5, 1}}, 0x0001, 60)}),
                "unsupported NTFS compression unit of 2^60 clusters"},
        Refusal{"unit_larger_than_source", record_with({runs_data(100, {{5, 1}}, 0x0001, 9)}),
                "unsupported NTFS compression unit of 2^9 clusters"},
        Refusal{"compressed_run_past_source", record_with({runs_data(100, {{250, 16}}, 0x0001, 4)}),
                "read range is outside source: offset=1024000, length=65536, size=1048576"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractFileData, ShortReadsAreCompleted) {
  // At most 1000 bytes per read, as a device may hand out.
  data_recovery::testing::ScriptedSource source(source_bytes());
  source.cap = 1000;
  EXPECT_THAT(extract(source, record_with({runs_data(10000, {{5, 3}})})),
              HasValue(slice(source_bytes(), 5 * kCluster, 10000)));
}

// The committed ntfs-3g volumes: every file's unnamed stream (compressed,
// sparse, fragmented, resident, deleted) against the digest sleuthkit's icat
// gave, and against the bytes originally written.
struct IcatLine {
  std::uint64_t record = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::string path;
};

std::vector<IcatLine> icat_lines() {
  std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/images/ntfs_volume_extract.icat.sha256");
  std::vector<IcatLine> lines;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    IcatLine l;
    fields >> l.record >> l.size >> l.sha256;
    std::getline(fields >> std::ws, l.path);
    lines.push_back(l);
  }
  return lines;
}

std::map<std::string, std::string> original_digests() {
  std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/images/ntfs_volume_extract.original.sha256");
  std::map<std::string, std::string> digests;
  std::string digest, path;
  while (in >> digest >> path) digests[path] = digest;
  return digests;
}

void check_volume(const std::string& image, std::uint64_t volume_offset) {
  auto source = core::FileBlockSource::open(std::string(DR_SOURCE_DIR) + "/fixtures/images/" + image);
  ASSERT_TRUE(source) << image;
  const auto boot = ntfs::read_boot_sector(*source, volume_offset);
  ASSERT_THAT(boot, Succeeds());
  const auto lines = icat_lines();
  ASSERT_GE(lines.size(), 20u);
  std::uint64_t last = 0;
  for (const auto& l : lines) last = std::max(last, l.record);
  const auto records = ntfs::read_mft_records(*source, *boot, volume_offset, last + 1);
  ASSERT_THAT(records, Succeeds());

  const auto originals = original_digests();
  std::size_t matched_originals = 0;
  for (const auto& l : lines) {
    SCOPED_TRACE(image + " record " + std::to_string(l.record) + " " + l.path);
    const auto data = ntfs::extract_file_data(*source, *boot, volume_offset, (*records)[l.record]);
    ASSERT_THAT(data, Succeeds());
    EXPECT_EQ(data->size(), l.size);
    const std::string digest = core::sha256_hex(*data);
    EXPECT_EQ(digest, l.sha256);
    if (const auto it = originals.find(l.path); it != originals.end()) {
      EXPECT_EQ(digest, it->second);
      ++matched_originals;
    }
  }
  // Every written file was found among sleuthkit's, compressed and sparse ones included.
  EXPECT_EQ(matched_originals, originals.size());
}

TEST(ExtractFileData, EveryFileOfTheNtfs3gVolumeMatchesIcat) { check_volume("ntfs_volume_extract.bin", 0); }

TEST(ExtractFileData, EveryFileBehindTheMbrMatchesIcat) { check_volume("ntfs_volume_extract_mbr.bin", 1048576); }

}  // namespace
