#include "data_recovery/fs_apfs/superblock.hpp"

#include <algorithm>

#include "data_recovery/core/byte_view.hpp"

namespace data_recovery::fs_apfs {

namespace {

constexpr std::array<std::uint8_t, 4> kContainerMagic{'N', 'X', 'S', 'B'};
constexpr std::array<std::uint8_t, 4> kVolumeMagic{'A', 'P', 'F', 'S'};
constexpr std::uint64_t kFletcherModulus = 0xFFFFFFFFull;

ApfsError eof() { return ApfsError{apfs_errors::UnexpectedEof{}}; }

// The mismatch, unless the block's stored check value is the computed one.
std::optional<apfs_errors::ChecksumMismatch> checksum_mismatch(std::span<const std::uint8_t> block) {
  const std::uint64_t stored = ObjHeader::parse(block).checksum;
  const std::uint64_t computed = fletcher64(block);
  if (stored != computed) return apfs_errors::ChecksumMismatch{stored, computed};
  return std::nullopt;
}

}  // namespace

bool is_valid_block_size(std::uint32_t block_size) {
  return block_size >= kMinBlockSize && block_size <= kMaxBlockSize && (block_size & (block_size - 1)) == 0;
}

std::uint64_t fletcher64(std::span<const std::uint8_t> block) {
  const core::ByteView view(block);
  // Both sums stay below 2^32 - 1 after each step, so the additions cannot overflow 64 bits.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  for (std::size_t at = 8;; at += 4) {
    const auto word = view.u32(at);
    if (!word) break;  // a trailing part word is not summed
    a = (a + *word) % kFletcherModulus;
    b = (b + a) % kFletcherModulus;
  }
  const std::uint64_t c1 = kFletcherModulus - ((a + b) % kFletcherModulus);
  const std::uint64_t c2 = kFletcherModulus - ((a + c1) % kFletcherModulus);
  return (c2 << 32) | c1;
}

ObjHeader ObjHeader::parse(std::span<const std::uint8_t> bytes) {
  const core::ByteView view(bytes);
  ObjHeader h;
  h.checksum = view.u64(0).value_or(0);
  h.oid = view.u64(8).value_or(0);
  h.xid = view.u64(16).value_or(0);
  h.object_type = view.u32(24).value_or(0);
  h.object_subtype = view.u32(28).value_or(0);
  return h;
}

std::expected<ApfsContainerSuperblock, ApfsError> ApfsContainerSuperblock::parse(std::span<const std::uint8_t> bytes) {
  const auto fields = core::FixedBytes<kContainerFixedSize>::first_of(bytes);
  if (!fields) return std::unexpected(eof());
  const auto magic = fields->array<32, 4>();
  if (magic != kContainerMagic) return std::unexpected(ApfsError{apfs_errors::InvalidMagic{magic}});
  const std::uint32_t block_size = fields->u32<36>();
  if (!is_valid_block_size(block_size)) return std::unexpected(ApfsError{apfs_errors::InvalidBlockSize{block_size}});
  // The check covers one whole block, so fewer bytes than that cannot be verified.
  if (bytes.size() < block_size) return std::unexpected(eof());
  const auto block = bytes.first(block_size);
  if (const auto mismatch = checksum_mismatch(block)) return std::unexpected(ApfsError{*mismatch});

  ApfsContainerSuperblock sb;
  sb.header = ObjHeader::parse(block);
  sb.magic = magic;
  sb.block_size = block_size;
  sb.block_count = fields->u64<40>();
  sb.features = fields->u64<48>();
  sb.readonly_compatible_features = fields->u64<56>();
  sb.incompatible_features = fields->u64<64>();
  sb.uuid = fields->array<72, 16>();
  sb.next_oid = fields->u64<88>();
  sb.next_xid = fields->u64<96>();
  sb.xp_desc_blocks = fields->u32<104>();
  sb.xp_data_blocks = fields->u32<108>();
  sb.xp_desc_base = fields->u64<112>();
  sb.xp_data_base = fields->u64<120>();
  sb.xp_desc_next = fields->u32<128>();
  sb.xp_data_next = fields->u32<132>();
  sb.xp_desc_index = fields->u32<136>();
  sb.xp_desc_len = fields->u32<140>();
  sb.xp_data_index = fields->u32<144>();
  sb.xp_data_len = fields->u32<148>();
  sb.spaceman_oid = fields->u64<152>();
  sb.omap_oid = fields->u64<160>();
  sb.reaper_oid = fields->u64<168>();
  sb.test_type = fields->u32<176>();
  sb.max_file_systems = fields->u32<180>();
  // The list is cut to what the block holds: at most (block size - 184) / 8 entries.
  const std::size_t fit = (block_size - kContainerFixedSize) / 8;
  const std::size_t count = std::min<std::size_t>(sb.max_file_systems, fit);
  sb.fs_oids.reserve(count);
  const core::ByteView list(block);
  for (std::size_t i = 0; i < count; ++i) {
    const auto oid = list.u64(kContainerFixedSize + 8 * i);
    if (!oid) break;  // not reached: count fits the block
    sb.fs_oids.push_back(*oid);
  }
  return sb;
}

std::expected<ApfsVolumeSuperblock, ApfsError> ApfsVolumeSuperblock::parse(std::span<const std::uint8_t> bytes,
                                                                           std::uint32_t block_size) {
  const auto fields = core::FixedBytes<kVolumeFixedSize>::first_of(bytes);
  if (!fields) return std::unexpected(eof());
  const auto magic = fields->array<32, 4>();
  if (magic != kVolumeMagic) return std::unexpected(ApfsError{apfs_errors::InvalidMagic{magic}});
  // The block size comes from a verified container; anything else cannot frame a block.
  if (!is_valid_block_size(block_size)) return std::unexpected(ApfsError{apfs_errors::InvalidBlockSize{block_size}});
  if (bytes.size() < block_size) return std::unexpected(eof());
  const auto block = bytes.first(block_size);
  if (const auto mismatch = checksum_mismatch(block)) return std::unexpected(ApfsError{*mismatch});

  ApfsVolumeSuperblock sb;
  sb.header = ObjHeader::parse(block);
  sb.magic = magic;
  sb.fs_index = fields->u32<36>();
  sb.u64_at_40 = fields->le_array<std::uint64_t, 40, std::tuple_size_v<decltype(sb.u64_at_40)>>();
  sb.u16_at_72 = fields->u16<72>();
  // These lie 4 bytes off 8-byte alignment and are read exactly where they are.
  sb.u64_at_76 = fields->le_array<std::uint64_t, 76, std::tuple_size_v<decltype(sb.u64_at_76)>>();
  sb.root_tree_block = fields->u64<124>();
  sb.u64_at_132 = fields->le_array<std::uint64_t, 132, std::tuple_size_v<decltype(sb.u64_at_132)>>();
  return sb;
}

namespace {

std::expected<ApfsContainerSuperblock, ApfsError> read_container_block(const core::BlockSource& source,
                                                                       std::uint64_t container_offset) {
  std::vector<std::uint8_t> buffer(kFirstReadSize, 0);
  auto first = source.read_at(container_offset, buffer);
  if (!first) return std::unexpected(ApfsError{apfs_errors::Read{first.error()}});
  if (first->bytes_read < kContainerFixedSize) return std::unexpected(eof());
  // The buffer holds kFirstReadSize bytes, at least the fixed part read so far.
  const auto fixed = core::FixedBytes<kContainerFixedSize>::first_of(buffer);
  if (!fixed) return std::unexpected(eof());
  const std::uint32_t block_size = fixed->u32<36>();
  // The block size is judged before the magic, so an all-zero block reports size 0.
  if (!is_valid_block_size(block_size)) return std::unexpected(ApfsError{apfs_errors::InvalidBlockSize{block_size}});
  if (first->bytes_read < block_size) {
    // A block larger than the first read: read it again whole (at most 64 KiB).
    buffer.assign(block_size, 0);
    auto second = source.read_at(container_offset, buffer);
    if (!second) return std::unexpected(ApfsError{apfs_errors::Read{second.error()}});
    if (second->bytes_read < block_size) return std::unexpected(eof());
  }
  return ApfsContainerSuperblock::parse(std::span<const std::uint8_t>(buffer).first(block_size));
}

// An error of the object at `place`. Kept out of line: inlined into its callers,
// the move of the error's variant draws a false uninitialised-use warning from GCC 12.
[[gnu::noinline]] std::unexpected<ApfsError> failure_at(decltype(ApfsError::kind) kind, const ApfsPlace& place) {
  ApfsError error;
  error.kind = std::move(kind);
  error.place = place;
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<ApfsContainerSuperblock, ApfsError> read_container_superblock(const core::BlockSource& source,
                                                                            std::uint64_t container_offset) {
  auto superblock = read_container_block(source, container_offset);
  if (!superblock)
    superblock.error().place = ApfsPlace{ApfsObject::ContainerSuperblock, container_offset, std::nullopt};
  return superblock;
}

ApfsPlace place_in_container(ApfsObject object, std::uint64_t position, std::uint32_t block_size,
                             std::uint64_t container_offset) {
  ApfsPlace place{object, position, std::nullopt};
  if (block_size != 0 && position >= container_offset && (position - container_offset) % block_size == 0) {
    place.block = (position - container_offset) / block_size;
  }
  return place;
}

std::expected<ApfsVolumeSuperblock, ApfsError> read_volume_superblock(const core::BlockSource& source,
                                                                      std::uint64_t position, std::uint32_t block_size,
                                                                      std::uint64_t container_offset) {
  const ApfsPlace place = place_in_container(ApfsObject::VolumeSuperblock, position, block_size, container_offset);
  const auto fail = [&place](decltype(ApfsError::kind) kind) { return failure_at(std::move(kind), place); };
  if (!is_valid_block_size(block_size)) return fail(apfs_errors::InvalidBlockSize{block_size});
  // A volume the source cannot hold fails before its buffer is made.
  if (auto range = core::check_read_range(position, block_size, source.size()); !range) {
    return fail(apfs_errors::Read{range.error()});
  }
  std::vector<std::uint8_t> block(block_size, 0);
  if (auto read = source.read_at(position, block); !read) return fail(apfs_errors::Read{read.error()});
  auto volume = ApfsVolumeSuperblock::parse(block, block_size);
  if (!volume) return fail(std::move(volume.error().kind));
  return volume;
}

}  // namespace data_recovery::fs_apfs
