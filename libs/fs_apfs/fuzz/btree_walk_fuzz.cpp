// The whole scan over an in-memory container: every block's check value is made
// to match first, so that volume superblocks pass and the B-tree walk is reached
// with node links, table offsets and record lengths chosen by the input; the
// entries found must stay within what the source's nodes can hold. The walk is
// also started directly at each of the first blocks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/fs_apfs/btree_node.hpp"
#include "data_recovery/fs_apfs/scan.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"

using namespace data_recovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  const std::uint32_t block_size = core::ByteView(bytes).u32(36).value_or(0);
  if (!fs_apfs::is_valid_block_size(block_size)) return 0;
  for (std::size_t at = 0; at + block_size <= bytes.size(); at += block_size) {
    const auto block = std::span<std::uint8_t>(bytes).subspan(at, block_size);
    const std::uint64_t sum = fs_apfs::fletcher64(block);
    for (int i = 0; i < 8; ++i) block[i] = static_cast<std::uint8_t>(sum >> (8 * i));
  }
  const core::MemoryBlockSource source(std::move(bytes));
  // Each node is walked once per scan and names at most one record per 4-byte
  // table slot, so no scan finds more entries than the source's blocks hold slots.
  const std::size_t most_entries = (source.size() / block_size) * ((block_size - fs_apfs::kNodeTableBase) / 4);
  if (const auto sb = fs_apfs::read_container_superblock(source, 0)) {
    std::vector<fs_apfs::ApfsError> damage;
    const auto entries = fs_apfs::scan_apfs_vfs(source, *sb, 0, &damage);
    if (entries.size() > most_entries) std::abort();
    // Each damaged place is a volume or node tried once: no more of them than blocks.
    if (damage.size() > sb->fs_oids.size() + source.size() / block_size) std::abort();
    // Each names its place: inside the source, or, for a link that points past
    // its end, where the link points, with the read's range error.
    for (const auto& place : damage) {
      if (!place.place) std::abort();
      if (place.place->position >= source.size() + block_size) {
        const auto* read = std::get_if<fs_apfs::apfs_errors::Read>(&place.kind);
        if (read == nullptr || !(std::holds_alternative<core::read_errors::OutOfRange>(read->error.kind) ||
                                 std::holds_alternative<core::read_errors::Overflow>(read->error.kind))) {
          std::abort();
        }
      }
    }
    // Without a list to fill, the scan finds the same entries.
    if (fs_apfs::scan_apfs_vfs(source, *sb, 0) != entries) std::abort();
    for (const auto& entry : entries) {
      if (entry.status != fs_apfs::ApfsEntryStatus::Allocated) std::abort();
    }
  }
  for (std::uint64_t block = 0; block < 4; ++block) {
    std::vector<fs_apfs::LeafRecord> records;
    const auto walked = fs_apfs::traverse_btree_node(source, block * block_size, block_size, 0, records);
    for (const auto& r : records) {
      if (r.key_at + r.key_length > r.node->size() || r.value_at + r.value_length > r.node->size()) std::abort();
    }
    (void)walked;
  }
  return 0;
}
