#include "data_recovery/fs_apfs/superblock.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "apfs_image.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"

namespace fa = data_recovery::fs_apfs;
namespace core = data_recovery::core;
using apfs_test::Bytes;
using apfs_test::Image;
using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;

namespace {

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes container_bytes(std::uint32_t block_size, std::vector<std::uint64_t> oids = {}, std::uint32_t max_fs = 0) {
  Image image(block_size, std::max<std::size_t>(2, 8192 / block_size));
  image.container(std::move(oids), max_fs);
  return image.bytes();
}

std::string read_text(const Bytes& bytes, std::uint64_t offset = 0) {
  const core::MemoryBlockSource source(bytes);
  const auto sb = fa::read_container_superblock(source, offset);
  return sb ? std::string("ok") : sb.error().display();
}

TEST(ApfsError, DisplayTexts) {
  const core::ReadError range{core::read_errors::OutOfRange{0, 4096, 100}};
  const struct {
    fa::ApfsError error;
    std::string text;
  } rows[] = {
      {{fa::apfs_errors::Read{range}}, "Read error: " + range.display()},
      {{fa::apfs_errors::ChecksumMismatch{0x1234, 0xfedcba9876543210}},
       "Fletcher64 checksum mismatch: expected 0x0000000000001234, got 0xfedcba9876543210"},
      {{fa::apfs_errors::InvalidMagic{{'N', 'X', 'S', 'A'}}}, "Invalid APFS magic: \"NXSA\""},
      {{fa::apfs_errors::InvalidMagic{{0xff, 'X', 'S', 'B'}}}, "Invalid APFS magic: \"\""},
      {{fa::apfs_errors::InvalidMagic{{'"', '\\', '\n', 0}}}, "Invalid APFS magic: \"\\\"\\\\\\n\\0\""},
      {{fa::apfs_errors::InvalidMagic{{0x1b, 0xc2, 0x85, 'a'}}}, "Invalid APFS magic: \"\\u{1b}\\u{85}a\""},
      {{fa::apfs_errors::InvalidMagic{{0xe4, 0xb8, 0xad, '!'}}}, "Invalid APFS magic: \"\xe4\xb8\xad!\""},
      {{fa::apfs_errors::UnexpectedEof{}}, "Unexpected end of file/stream"},
      {{fa::apfs_errors::InvalidBlockSize{1000}}, "Invalid APFS block size: 1000"},
      // Errors of an object read from a known place name the object and where it lies.
      {{fa::apfs_errors::InvalidBlockSize{0}, fa::ApfsPlace{fa::ApfsObject::ContainerSuperblock, 1048576, {}}},
       "Invalid APFS block size: 0 (container superblock at byte 1048576)"},
      {{fa::apfs_errors::Read{range}, fa::ApfsPlace{fa::ApfsObject::BtreeNode, 409600, 100}},
       "Read error: " + range.display() + " (B-tree node at block 100, byte 409600)"},
      {{fa::apfs_errors::UnexpectedEof{}, fa::ApfsPlace{fa::ApfsObject::VolumeSuperblock, 8192, 2}},
       "Unexpected end of file/stream (volume superblock at block 2, byte 8192)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.display(), row.text);
}

// What every error of a container superblock read at offset 0 ends with.
const std::string kAtZero = " (container superblock at byte 0)";

// Each row patches a valid 4,096-byte-block container; `reseal` recomputes the
// check value after the patch, so that later checks are reached.
TEST(ReadContainerSuperblock, ChecksInOrder) {
  const struct {
    const char* name;
    std::function<void(Bytes&)> patch;
    bool reseal;
    std::string text;
  } rows[] = {
      {"valid", [](Bytes&) {}, false, "ok"},
      {"all zero", [](Bytes& b) { std::fill(b.begin(), b.end(), 0); }, false, "Invalid APFS block size: 0"},
      {"size 1000", [](Bytes& b) { apfs_test::put(b, 36, 1000, 4); }, true, "Invalid APFS block size: 1000"},
      {"size before magic",
       [](Bytes& b) {
         apfs_test::put(b, 36, 3, 4);
         b[32] = 'X';
       },
       false, "Invalid APFS block size: 3"},
      {"size 128 KiB", [](Bytes& b) { apfs_test::put(b, 36, 131072, 4); }, true, "Invalid APFS block size: 131072"},
      {"NXSA", [](Bytes& b) { b[35] = 'A'; }, true, "Invalid APFS magic: \"NXSA\""},
      {"magic not UTF-8", [](Bytes& b) { b[32] = 0xC0; }, true, "Invalid APFS magic: \"\""},
      {"magic before checksum", [](Bytes& b) { b[35] = 'A'; }, false, "Invalid APFS magic: \"NXSA\""},
  };
  for (const auto& row : rows) {
    Image image(4096, 2);
    image.container({});
    row.patch(image.bytes());
    if (row.reseal) image.seal(0);
    EXPECT_EQ(read_text(image.bytes()), row.text == "ok" ? row.text : row.text + kAtZero) << row.name;
  }
}

TEST(ReadContainerSuperblock, FlippedByteShowsStoredThenComputed) {
  Bytes bytes = container_bytes(4096);
  const std::uint64_t stored = *core::ByteView(bytes).u64(0);
  bytes[200] ^= 0x01;
  const std::uint64_t computed = fa::fletcher64(std::span<const std::uint8_t>(bytes).first(4096));
  ASSERT_NE(stored, computed);
  EXPECT_EQ(read_text(bytes),
            fmt::format("Fletcher64 checksum mismatch: expected {:#018x}, got {:#018x}", stored, computed) + kAtZero);
  // The stored value itself takes no part in the sum: changing it changes only "expected".
  Bytes other = container_bytes(4096);
  other[0] ^= 0xff;
  EXPECT_EQ(fa::fletcher64(std::span<const std::uint8_t>(other).first(4096)),
            fa::fletcher64(std::span<const std::uint8_t>(container_bytes(4096)).first(4096)));
}

TEST(ReadContainerSuperblock, BlockSizesAndReads) {
  for (const std::uint32_t size : {512u, 1024u, 4096u, 8192u, 65536u}) {
    const data_recovery::testing::ScriptedSource source(container_bytes(size));
    const auto sb = fa::read_container_superblock(source, 0);
    ASSERT_THAT(sb, Succeeds()) << size;
    EXPECT_EQ(sb->block_size, size);
    // Blocks larger than the first 4,096-byte read are read a second time whole.
    const std::vector<std::size_t> expected =
        size > 4096 ? std::vector<std::size_t>{4096, size} : std::vector<std::size_t>{4096};
    EXPECT_EQ(source.log.lengths(), expected) << size;
  }
  // 8 KiB blocks on a source that ends inside the block: the second read fails.
  Bytes cut = container_bytes(8192);
  cut.resize(6000);
  EXPECT_EQ(read_text(cut).rfind("Read error: ", 0), 0u) << read_text(cut);
}

TEST(ReadContainerSuperblock, ShortSourceAndOffset) {
  // Fewer than 4,096 bytes at the offset fail on the first read, whatever the block size.
  Bytes small = container_bytes(512);
  small.resize(4095);
  const core::MemoryBlockSource source(small);
  const auto sb = fa::read_container_superblock(source, 0);
  ASSERT_FALSE(sb);
  EXPECT_TRUE(std::holds_alternative<fa::apfs_errors::Read>(sb.error().kind));
  // The same container behind a 1 MiB prefix reads the same at that offset.
  Bytes prefixed(1 << 20, 0xAA);
  const Bytes plain = container_bytes(4096, {7, 0}, 2);
  prefixed.insert(prefixed.end(), plain.begin(), plain.end());
  const core::MemoryBlockSource behind(prefixed);
  const auto moved = fa::read_container_superblock(behind, 1 << 20);
  ASSERT_THAT(moved, Succeeds());
  EXPECT_EQ(moved->fs_oids, (std::vector<std::uint64_t>{7, 0}));
  EXPECT_EQ(read_text(prefixed, 0), "Invalid APFS block size: 2863311530" + kAtZero);
  // A damaged container behind the prefix is named at its own offset.
  prefixed[(1 << 20) + 300] ^= 1;
  EXPECT_EQ(read_text(prefixed, 1 << 20).rfind("Fletcher64 checksum mismatch: "), 0u);
  EXPECT_TRUE(read_text(prefixed, 1 << 20).ends_with(" (container superblock at byte 1048576)"))
      << read_text(prefixed, 1 << 20);
}

TEST(ContainerSuperblockParse, FieldsAndVolumeList) {
  const Bytes bytes = container_bytes(4096, {8, 0, 24}, 3);
  const auto sb = fa::ApfsContainerSuperblock::parse(bytes);
  ASSERT_THAT(sb, Succeeds());
  EXPECT_EQ(sb->block_count, 2u);
  EXPECT_EQ(sb->spaceman_oid, 1005u);
  EXPECT_EQ(sb->omap_oid, 1010u);
  EXPECT_EQ(sb->reaper_oid, 1015u);
  EXPECT_EQ(sb->header.oid, 1u);
  EXPECT_EQ(sb->header.object_type, 0x80000001u);
  EXPECT_EQ(sb->fs_oids, (std::vector<std::uint64_t>{8, 0, 24}));

  // A count of 0 lists nothing; a count beyond the block is cut to what it holds.
  Image empty(4096, 2);
  empty.container({});
  apfs_test::put(empty.bytes(), 180, 0, 4);
  empty.seal(0);
  EXPECT_TRUE(fa::ApfsContainerSuperblock::parse(empty.bytes()).value().fs_oids.empty());
  apfs_test::put(empty.bytes(), 180, 0xFFFFFFFF, 4);
  empty.seal(0);
  EXPECT_EQ(fa::ApfsContainerSuperblock::parse(empty.bytes()).value().fs_oids.size(), (4096u - 184u) / 8u);

  // Fewer than 184 bytes, or fewer than one block, cannot be a superblock.
  EXPECT_THAT(fa::ApfsContainerSuperblock::parse(std::span(bytes).first(183)),
              FailsWith("Unexpected end of file/stream"));
  EXPECT_THAT(fa::ApfsContainerSuperblock::parse(std::span(bytes).first(4095)),
              FailsWith("Unexpected end of file/stream"));
}

TEST(VolumeSuperblockParse, ChecksInOrder) {
  Image image(4096, 3);
  image.volume(1, 0x0102030405060708);
  Bytes block(image.bytes().begin() + 4096, image.bytes().begin() + 8192);
  const auto vol = fa::ApfsVolumeSuperblock::parse(block, 4096);
  ASSERT_THAT(vol, Succeeds());
  EXPECT_EQ(vol->root_tree_block, 0x0102030405060708u);

  EXPECT_THAT(fa::ApfsVolumeSuperblock::parse(std::span(block).first(147), 4096),
              FailsWith("Unexpected end of file/stream"));
  // A container superblock is not a volume.
  EXPECT_THAT(fa::ApfsVolumeSuperblock::parse(container_bytes(4096), 4096), FailsWith("Invalid APFS magic: \"NXSB\""));
  // Block sizes no container allows, and blocks shorter than their size, are refused.
  EXPECT_THAT(fa::ApfsVolumeSuperblock::parse(block, 100), FailsWith("Invalid APFS block size: 100"));
  EXPECT_THAT(fa::ApfsVolumeSuperblock::parse(block, 8192), FailsWith("Unexpected end of file/stream"));
  block[130] ^= 0x80;
  EXPECT_EQ(fa::ApfsVolumeSuperblock::parse(block, 4096).error().display().rfind("Fletcher64 checksum mismatch: ", 0),
            0u);
}

TEST(ReadVolumeSuperblock, FailuresNameTheVolumeBlockAndByte) {
  Image image(4096, 3);
  image.container({1});
  image.volume(1, 2);
  image.volume(2, 2);
  image.bytes()[2 * 4096 + 140] ^= 1;  // breaks block 2's check value
  const core::MemoryBlockSource source(image.bytes());
  const auto text = [&](std::uint64_t position, std::uint64_t offset) {
    const auto volume = fa::read_volume_superblock(source, position, 4096, offset);
    return volume ? "root " + std::to_string(volume->root_tree_block) : volume.error().display();
  };
  EXPECT_EQ(text(4096, 0), "root 2");
  EXPECT_EQ(text(0, 0), "Invalid APFS magic: \"NXSB\" (volume superblock at block 0, byte 0)");
  EXPECT_EQ(text(9 * 4096, 0),
            "Read error: read range is outside source: offset=36864, length=4096, size=12288"
            " (volume superblock at block 9, byte 36864)");
  EXPECT_TRUE(text(2 * 4096, 0).starts_with("Fletcher64 checksum mismatch: ")) << text(2 * 4096, 0);
  EXPECT_TRUE(text(2 * 4096, 0).ends_with(" (volume superblock at block 2, byte 8192)")) << text(2 * 4096, 0);
  // Blocks count from the container's offset; a byte off its block grid has no block number.
  EXPECT_TRUE(text(3 * 4096, 4096).ends_with(" (volume superblock at block 2, byte 12288)")) << text(3 * 4096, 4096);
  EXPECT_TRUE(text(100, 0).ends_with(" (volume superblock at byte 100)")) << text(100, 0);
}

TEST(ReadContainerSuperblock, RealMkapfsContainerVerifies) {
  // Block 0 of a container that mkapfs wrote: its check value is computed by
  // apfsprogs, not by us, and apfsck found the whole container clean.
  const Bytes image = read_file(std::filesystem::path(DR_SOURCE_DIR) / "fixtures/images/apfs_mkapfs.img");
  const core::MemoryBlockSource source(image);
  const auto sb = fa::read_container_superblock(source, 0);
  ASSERT_THAT(sb, Succeeds());
  EXPECT_EQ(sb->block_size, 4096u);
  EXPECT_EQ(sb->block_count, 32768u);
  EXPECT_EQ(sb->max_file_systems, 1u);
  EXPECT_EQ(sb->fs_oids, (std::vector<std::uint64_t>{1026}));
}

}  // namespace
