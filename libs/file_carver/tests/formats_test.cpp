// The formats sized by a structure walk, on real files made by real tools
// (scripts/fixtures/carver_formats.sh): each comes back byte for byte from
// filler, at an aligned and an unaligned offset; cut or damaged, it is not listed.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../src/signature_scan.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/file_carver/formats.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;
using data_recovery::core::MemoryBlockSource;
using data_recovery::file_carver::carve_source;
using data_recovery::file_carver::CarvedFile;
using data_recovery::file_carver::CarveOptions;

Bytes specimen(const std::string& name) {
  std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/carver_formats/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Random bytes in which no signature pair of the table sits: every byte that
// begins a pair becomes 0, which begins none.
Bytes scrubbed_filler(std::size_t n, std::uint32_t seed) {
  Bytes out = random_bytes(n, seed);
  std::set<std::uint8_t> firsts;
  for (const auto& pair : data_recovery::file_carver::detail::table_pairs(0)) firsts.insert(pair.first);
  for (auto& b : out) {
    if (firsts.contains(b)) b = 0;
  }
  return out;
}

std::vector<CarvedFile> carve(const Bytes& image) {
  auto files = carve_source(MemoryBlockSource(image), CarveOptions{});
  EXPECT_TRUE(files.has_value());
  return files ? *files : std::vector<CarvedFile>{};
}

struct Specimen {
  const char* file;
  const char* type;
};

const Specimen kSpecimens[] = {
    {"plasma.gif", "GIF"},
    {"gradient87.gif", "GIF"},
    {"animated.gif", "GIF"},
    {"plasma24.bmp", "BMP"},
    {"alpha32.bmp", "BMP"},
    {"palette8.bmp", "BMP"},
    {"cases4k.sqlite", "SQLITE"},
    {"cases512.sqlite", "SQLITE"},
    {"cases_wal.sqlite", "SQLITE"},
    {"hello.elf", "ELF"},
    {"hello.o", "ELF"},
};

class RealSpecimen : public ::testing::TestWithParam<Specimen> {};

TEST_P(RealSpecimen, ComesBackWholeAlignedAndUnaligned) {
  const Bytes file = specimen(GetParam().file);
  ASSERT_FALSE(file.empty()) << GetParam().file;
  const std::string digest = data_recovery::core::sha256_hex(file);
  // One offset on a sector boundary, one off it; the last chunk boundary of
  // the scan (256 KiB less the overlap) cuts through the second placement.
  for (const std::uint64_t at : {std::uint64_t{65'536}, std::uint64_t{258'048 - 37}}) {
    Bytes image = scrubbed_filler(600'000, 3);
    put(image, static_cast<std::size_t>(at), file);
    const auto files = carve(image);
    ASSERT_EQ(files.size(), 1U) << GetParam().file << " at " << at;
    EXPECT_EQ(files[0].file_type, GetParam().type);
    EXPECT_EQ(files[0].offset, at);
    EXPECT_EQ(files[0].size, file.size());
    EXPECT_EQ(files[0].sha256, digest);
  }
}

TEST_P(RealSpecimen, CutByTheSourceEndIsNotListed) {
  const Bytes file = specimen(GetParam().file);
  for (const std::size_t keep : {file.size() - 1, file.size() / 2}) {
    const Bytes image =
        scrubbed_filler(4'096, 5) + Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
    for (const auto& found : carve(image)) {
      EXPECT_NE(found.offset, 4'096U) << GetParam().file << " cut to " << keep << " listed as " << found.file_type;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, RealSpecimen, ::testing::ValuesIn(kSpecimens), [](const auto& info) {
  std::string name = info.param.file;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
});

// One patch to a real specimen that breaks its structure; the damaged file
// must not be listed where it starts.
struct Damage {
  const char* name;
  const char* file;
  std::size_t at;
  Bytes bytes;
};

std::vector<Damage> damages() {
  return {
      {"gif_trailer_gone", "plasma.gif", 813, bytes({0x00})},
      {"gif_not_87_or_89", "plasma.gif", 4, bytes({'8'})},
      {"bmp_two_planes", "plasma24.bmp", 26, bytes({2})},
      {"bmp_reserved_set", "plasma24.bmp", 6, bytes({1})},
      {"bmp_size_below_pixels", "plasma24.bmp", 2, le32(1'000)},
      {"bmp_unknown_info_header", "plasma24.bmp", 14, le32(41)},
      {"bmp_no_depth", "alpha32.bmp", 28, le16(0)},
      {"sqlite_count_not_vouched", "cases4k.sqlite", 92, be32(9)},
      {"sqlite_page_not_power_of_two", "cases4k.sqlite", 16, bytes({0x03, 0xE8})},
      {"sqlite_payload_fraction", "cases4k.sqlite", 21, bytes({65})},
      {"sqlite_no_pages", "cases512.sqlite", 28, be32(0)},
      {"elf_header_size", "hello.elf", 52, le16(63)},
      {"elf_section_entry_size", "hello.elf", 58, le16(63)},
      {"elf_sections_past_limit", "hello.o", 40, le32(0x7FFF'FFFF)},
      {"elf_version", "hello.elf", 6, bytes({2})},
  };
}

TEST(DamagedSpecimen, IsNotListed) {
  for (const auto& damage : damages()) {
    Bytes file = specimen(damage.file);
    ASSERT_GE(file.size(), damage.at + damage.bytes.size()) << damage.name;
    put(file, damage.at, damage.bytes);
    const Bytes image = scrubbed_filler(8'192, 7) + file + scrubbed_filler(200'000, 8);
    for (const auto& found : carve(image)) {
      EXPECT_NE(found.offset, 8'192U) << damage.name << " listed as " << found.file_type << " of " << found.size;
    }
  }
}

// The patches above are checked against the intact specimen: each offset
// holds what the patch replaces, so that a regenerated fixture cannot turn a
// row into one that damages nothing.
TEST(DamagedSpecimen, PatchesChangeTheSpecimen) {
  for (const auto& damage : damages()) {
    const Bytes file = specimen(damage.file);
    ASSERT_GE(file.size(), damage.at + damage.bytes.size()) << damage.name;
    EXPECT_FALSE(
        std::equal(damage.bytes.begin(), damage.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(damage.at)))
        << damage.name;
  }
}

// A GIF's trailer comes after the last image: plasma.gif ends with it.
TEST(DamagedSpecimen, GifTrailerRowHitsTheTrailer) {
  const Bytes gif = specimen("plasma.gif");
  ASSERT_EQ(gif.size(), 814U);
  EXPECT_EQ(gif.back(), 0x3B);
}

}  // namespace
