/*
 * Tests how an exFAT boot sector is parsed, which geometry is derived from it and how it is read
 * at an offset inside a larger source. A table of cases patches a freshly built sector and
 * compares the outcome with an expected message, which also pins down the order of the checks. The
 * remaining tests work out offsets by hand, at both ends of the cluster range and near the 64-bit
 * limit, and then read the sector through a memory source.
 */
#include "data_recovery/fs_exfat/boot_sector.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "data_recovery/testing/matchers.hpp"
#include "test_volume.hpp"

namespace fx = data_recovery::fs_exfat;
namespace core = data_recovery::core;
using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;
using exfat_test::boot_sector_bytes;

namespace {

struct BootCase {
  const char* name;
  // Changes the sector bytes in place before they are parsed.
  std::function<void(std::vector<std::uint8_t>&)> patch;
  const char* error;  // nullptr: accepted
};

// Overwrites the eight ID bytes at offset 3. The text must hold at least eight characters, which
// is why short names are padded with spaces.
void oem(std::vector<std::uint8_t>& b, std::string_view text) {
  for (std::size_t i = 0; i < 8; ++i) b[3 + i] = static_cast<std::uint8_t>(text[i]);
}

class BootSectorParse : public testing::TestWithParam<BootCase> {};

TEST_P(BootSectorParse, ChecksInOrder) {
  auto bytes = boot_sector_bytes(24, 8, 32, 1020, 5);
  GetParam().patch(bytes);
  const auto boot = fx::ExFatBootSector::parse(bytes);
  if (GetParam().error == nullptr) {
    EXPECT_THAT(boot, Succeeds());
  } else {
    EXPECT_THAT(boot, FailsWith(GetParam().error));
  }
}

// Cases with two faults show which check comes first. The escape case gives its length of 8
// explicitly, since a plain literal would be cut at its zero byte after six characters.
INSTANTIATE_TEST_SUITE_P(
    Table, BootSectorParse,
    testing::Values(BootCase{"ntfs_oem", [](auto& b) { oem(b, "NTFS    "); }, R"(Invalid exFAT OEM ID: "NTFS    ")"},
                    BootCase{"oem_escapes", [](auto& b) { oem(b, std::string_view("E\t\"\\\n\r\0\x01", 8)); },
                             R"(Invalid exFAT OEM ID: "E\t\"\\\n\r\0\u{1}")"},
                    BootCase{"oem_not_utf8", [](auto& b) { b[5] = 0xFF; }, R"(Invalid exFAT OEM ID: "")"},
                    BootCase{"oem_utf8_kept", [](auto& b) { oem(b, "\xC3\xA9XFAT  "); },
                             "Invalid exFAT OEM ID: \"\xC3\xA9XFAT  \""},
                    BootCase{"oem_before_signature",
                             [](auto& b) {
                               // Both the ID and the signature are wrong here, and the ID is the
                               // one reported.
                               oem(b, "FAT32   ");
                               b[510] = 0;
                             },
                             R"(Invalid exFAT OEM ID: "FAT32   ")"},
                    BootCase{"signature_swapped",
                             [](auto& b) {
                               // The two bytes are read as a little-endian number, so AA 55 on
                               // disk shows up as 0x55aa.
                               b[510] = 0xAA;
                               b[511] = 0x55;
                             },
                             "Invalid boot signature: 0x55aa"},
                    BootCase{"signature_zero_before_shift",
                             [](auto& b) {
                               // The signature and the sector shift are both bad; the signature
                               // error must win.
                               b[510] = 0;
                               b[511] = 0;
                               b[108] = 3;
                             },
                             "Invalid boot signature: 0x0000"},
                    BootCase{"bps_shift_8", [](auto& b) { b[108] = 8; }, "Invalid bytes per sector shift: 8"},
                    BootCase{"bps_shift_13", [](auto& b) { b[108] = 13; }, "Invalid bytes per sector shift: 13"},
                    BootCase{"shift_sum_25",
                             [](auto& b) {
                               // 12 + 13 = 25 is the largest sum of the two shifts that is
                               // accepted.
                               b[108] = 12;
                               b[109] = 13;
                             },
                             nullptr},
                    BootCase{"shift_sum_26",
                             [](auto& b) {
                               // One more, 12 + 14 = 26, is refused, and the error names the
                               // cluster shift although the sector shift is at its maximum too.
                               b[108] = 12;
                               b[109] = 14;
                             },
                             "Invalid sectors per cluster shift: 14"},
                    BootCase{"spc_shift_250", [](auto& b) { b[109] = 250; }, "Invalid sectors per cluster shift: 250"},
                    BootCase{"nothing_else_checked",
                             [](auto& b) {
                               // parse() accepts these implausible values, so its callers can't
                               // take a parsed sector as proof that the counts fit the volume.
                               b[110] = 0;                                // NumberOfFats
                               exfat_test::put_le(b, 92, 0xFFFFFFFF, 4);  // ClusterCount past the volume
                               exfat_test::put_le(b, 72, 0, 8);           // VolumeLength
                             },
                             nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootSector, FieldsAndGeometry) {
  auto bytes = boot_sector_bytes(24, 8, 32, 1020, 5, 9, 3);
  // Every byte differs, so a wrong offset, width or byte order would change the value.
  exfat_test::put_le(bytes, 64, 0x1122334455667788ull, 8);
  exfat_test::put_le(bytes, 100, 0xFB9F9551u, 4);
  const auto boot = fx::ExFatBootSector::parse(bytes);
  ASSERT_TRUE(boot);
  EXPECT_EQ(boot->partition_offset, 0x1122334455667788ull);
  EXPECT_EQ(boot->fat_offset, 24u);
  EXPECT_EQ(boot->fat_length, 8u);
  EXPECT_EQ(boot->cluster_heap_offset, 32u);
  EXPECT_EQ(boot->cluster_count, 1020u);
  EXPECT_EQ(boot->root_directory_cluster, 5u);
  EXPECT_EQ(boot->volume_serial_number, 0xFB9F9551u);
  EXPECT_EQ(boot->bytes_per_sector(), 512u);
  EXPECT_EQ(boot->sectors_per_cluster(), 8u);
  // Shifts 9 and 3 give 512 * 8 = 4096 bytes.
  EXPECT_EQ(boot->cluster_size(), 4096u);
  // Each FAT entry takes 4 bytes, so entry 7 lies 28 bytes into the FAT: 1000 + 12288 + 28 =
  // 13316.
  EXPECT_EQ(*boot->fat_entry_offset(1000, 7), 1000u + 24 * 512 + 28);
  // Cluster numbers start at 2, so cluster 2 sits right at the start of the heap.
  EXPECT_EQ(*boot->cluster_offset(1000, 2), 1000u + 32 * 512);
  // With 1020 clusters the last number is 1021, and 1019 clusters lie before it.
  EXPECT_EQ(*boot->cluster_offset(1000, 1021), 1000u + 32 * 512 + 1019ull * 4096);
  EXPECT_THAT(boot->cluster_offset(0, 1022), FailsWith("Invalid cluster: 1022"));
  EXPECT_THAT(boot->cluster_offset(0, 1), FailsWith("Invalid cluster: 1"));
  // Only 100 bytes remain below the 64-bit limit, so adding the start of the FAT or of the heap
  // already overflows, even for the first entry or cluster.
  const auto near_end = std::numeric_limits<std::uint64_t>::max() - 100;
  EXPECT_THAT(boot->cluster_offset(near_end, 2), FailsWith("Computed offset overflowed u64"));
  EXPECT_THAT(boot->fat_entry_offset(near_end, 0), FailsWith("Computed offset overflowed u64"));

  // Shifts 12 and 13 reach the accepted maximum: 2^25 bytes, or 32 MiB per cluster.
  const auto largest = fx::ExFatBootSector::parse(boot_sector_bytes(1, 1, 2, 2, 2, 12, 13));
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->cluster_size(), 32u * 1024 * 1024);
  // One byte less than a full 512-byte sector is refused as a short input.
  EXPECT_THAT(fx::ExFatBootSector::parse(std::span(bytes).first(511)), FailsWith("Unexpected end of file/stream"));
}

TEST(BootSector, ReadAtVolumeOffset) {
  std::vector<std::uint8_t> image(4096, 0);
  const auto boot = boot_sector_bytes(24, 8, 32, 1020, 5);
  std::copy(boot.begin(), boot.end(), image.begin() + 1024);
  const core::MemoryBlockSource source(image);

  const auto at_1024 = fx::read_boot_sector(source, 1024);
  ASSERT_THAT(at_1024, Succeeds());
  EXPECT_EQ(at_1024->cluster_count, 1020u);
  // The image is zero outside the copied sector, so reading at 0 finds eight zero bytes as the ID.
  // This shows the volume offset is really applied.
  EXPECT_THAT(fx::read_boot_sector(source, 0), FailsWith(R"(Invalid exFAT OEM ID: "\0\0\0\0\0\0\0\0")"));
  // 3585 + 512 = 4097, one byte past the 4096-byte image; 3584 would be the last offset that fits.
  EXPECT_THAT(fx::read_boot_sector(source, 3585),
              FailsWith("Read error: read range is outside source: offset=3585, length=512, size=4096"));
  // Here the end of the range can't be expressed in 64 bits, which is reported as an overflow and
  // not as a range outside the source.
  EXPECT_THAT(fx::read_boot_sector(source, std::numeric_limits<std::uint64_t>::max()),
              FailsWith("Read error: read range overflows u64: offset=18446744073709551615, length=512"));
}

}  // namespace
