#include "data_recovery/fs_apfs/scan.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/fs_apfs/btree_node.hpp"

namespace data_recovery::fs_apfs {

namespace {

// Key: parent id (u64), type in the top 4 bits of the u32 at 8, name length (u16)
// at 12, name at 14. Value: object id (u64) at 0, kind byte at 18.
constexpr std::size_t kRecordKeyMin = 12;
constexpr std::size_t kDirectoryNameAt = 14;
constexpr std::size_t kDirectoryKindAt = 18;
// Size record value: the size (u64) at 24, so of at least 32 bytes.
constexpr std::size_t kSizeAt = 24;

struct DirectoryRecord {
  std::string name;
  std::uint64_t parent_id = 0;
  std::uint64_t object_id = 0;
  bool is_directory = false;
};

// Turns one volume's leaf records into entries appended to `out`. Keys may
// overlap inside a node, so a damaged node could name thousands of entries with
// the same long stretch of bytes; `name_budget` (what is left of the source's
// size) caps the name bytes copied over the whole scan. Names of a sound tree
// lie in distinct bytes of the source and never reach it.
void collect_entries(const std::vector<LeafRecord>& records, std::uint64_t& name_budget, std::vector<ApfsEntry>& out) {
  std::unordered_map<std::uint64_t, std::uint64_t> sizes;
  std::vector<DirectoryRecord> directory;
  for (const LeafRecord& record : records) {
    const core::ByteView key(record.key());
    const core::ByteView value(record.value());
    const auto head = key.fixed<kRecordKeyMin>(0);
    if (!head) continue;
    const std::uint64_t id = head->u64<0>();
    const std::uint32_t type = head->u32<8>() >> 28;
    if (type == kSizeRecordType) {
      // A later size record for the same object replaces an earlier one.
      if (const auto size = value.u64(kSizeAt)) sizes[id] = *size;
    } else if (type == kDirectoryRecordType) {
      // The name length ends a key of 14 bytes; the object id fills a value of 8.
      const auto name_length = key.u16(12);
      const auto object_id = value.u64(0);
      if (!name_length || !object_id) continue;
      const auto name = key.sub(kDirectoryNameAt, *name_length);
      if (!name || name->size() > name_budget) continue;
      name_budget -= name->size();
      const std::string_view raw(reinterpret_cast<const char*>(name->bytes().data()), name->size());
      const auto kind = value.u8(kDirectoryKindAt);
      const bool is_directory = kind && *kind == kDirectoryKind;
      directory.push_back(DirectoryRecord{core::lossy_utf8(raw), id, *object_id, is_directory});
    }
  }
  for (DirectoryRecord& d : directory) {
    const auto size = sizes.find(d.object_id);
    out.push_back(ApfsEntry{std::move(d.name), size == sizes.end() ? 0 : size->second, d.object_id, d.parent_id,
                            ApfsEntryStatus::Allocated, d.is_directory});
  }
}

// Whether a volume superblock's failure is damage. The listed ids are taken
// as block numbers; one that lies past the source or on a block that is no
// volume superblock at all names nothing this scan can find, which is not
// damage. A block read that fails, a short block, and a volume superblock
// whose check value does not match are.
bool names_damage(const ApfsError& error) {
  if (std::holds_alternative<apfs_errors::InvalidMagic>(error.kind)) return false;
  if (const auto* read = std::get_if<apfs_errors::Read>(&error.kind)) {
    return !std::holds_alternative<core::read_errors::OutOfRange>(read->error.kind);
  }
  return true;
}

}  // namespace

std::vector<ApfsEntry> scan_apfs_vfs(const core::BlockSource& source, const ApfsContainerSuperblock& superblock,
                                     std::uint64_t container_offset, std::vector<ApfsError>* damage) {
  std::vector<ApfsEntry> entries;
  const std::uint32_t block_size = superblock.block_size;
  if (!is_valid_block_size(block_size)) return entries;
  std::uint64_t name_budget = source.size();
  // Over the whole scan each volume superblock is read once and each node walked
  // once: a volume listed twice, or two volumes that share a tree or part of one,
  // add the shared nodes' records only the first time they are reached.
  std::unordered_set<std::uint64_t> volumes_read;
  WalkedNodes walked;
  for (const std::uint64_t oid : superblock.fs_oids) {
    if (oid == 0) continue;  // an empty slot of the list
    // Positions that do not fit in 64 bits lie on no source: the volume is skipped.
    const auto position = core::checked_mul_add(oid, block_size, container_offset);
    if (!position || !volumes_read.insert(*position).second) continue;
    // A volume that cannot be read or verified is skipped, and named.
    const auto volume = read_volume_superblock(source, *position, block_size, container_offset);
    if (!volume) {
      if (damage != nullptr && names_damage(volume.error())) damage->push_back(volume.error());
      continue;
    }
    const auto root = core::checked_mul_add(volume->root_tree_block, block_size, container_offset);
    if (!root) continue;
    std::vector<LeafRecord> records;
    if (auto walked_root = traverse_btree_node(source, *root, block_size, container_offset, records, walked, damage);
        !walked_root) {
      if (damage != nullptr) damage->push_back(std::move(walked_root.error()));
      continue;
    }
    collect_entries(records, name_budget, entries);
  }
  return entries;
}

}  // namespace data_recovery::fs_apfs
