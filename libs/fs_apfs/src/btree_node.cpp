#include "data_recovery/fs_apfs/btree_node.hpp"

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"

namespace data_recovery::fs_apfs {

namespace {

// One walk from a root. `walked` holds every node already walked (by byte
// position), in this walk or an earlier one of the same scan, so that a child
// link back to an ancestor or to any node seen before ends there.
struct Walk {
  const core::BlockSource& source;
  std::uint32_t block_size;
  std::uint64_t container_offset;
  std::vector<LeafRecord>& records;
  WalkedNodes& walked;
  std::vector<ApfsError>* failures;  // where failing children are named, when given

  // The failure of the node at `position`, naming its place.
  [[nodiscard]] std::unexpected<ApfsError> failure(decltype(ApfsError::kind) kind, std::uint64_t position) const {
    ApfsError error;
    error.kind = std::move(kind);
    error.place = place_in_container(ApfsObject::BtreeNode, position, block_size, container_offset);
    return std::unexpected(std::move(error));
  }
};

[[nodiscard]] std::expected<void, ApfsError> walk_node(Walk& walk, std::uint64_t position, unsigned depth) {
  // A node the source cannot hold fails before its buffer is made.
  if (auto range = core::check_read_range(position, walk.block_size, walk.source.size()); !range) {
    return walk.failure(apfs_errors::Read{range.error()}, position);
  }
  auto block = std::make_shared<std::vector<std::uint8_t>>(walk.block_size, 0);
  auto read = walk.source.read_at(position, *block);
  if (!read) return walk.failure(apfs_errors::Read{read.error()}, position);
  if (read->bytes_read < walk.block_size) {
    return walk.failure(apfs_errors::UnexpectedEof{}, position);
  }

  const core::ByteView node(*block);
  const BtreeNodeHeader header = BtreeNodeHeader::parse(node.bytes().subspan(32, 12));
  const std::size_t key_table = kNodeTableBase + header.key_table_offset;
  const std::size_t value_table = kNodeTableBase + header.value_table_offset;
  const std::size_t size = walk.block_size;
  // All positions below are sums of a few 16-bit values and small constants, far
  // from overflowing a 64-bit size_t; the view's range test judges each one.
  std::shared_ptr<const std::vector<std::uint8_t>> shared = block;

  for (std::size_t i = 0; i < header.entry_count; ++i) {
    // Each table entry is an offset and a length of 16 bits each.
    const auto key_slot = node.fixed<4>(key_table + 4 * i);
    const auto value_slot = node.fixed<4>(value_table + 4 * i);
    if (!key_slot || !value_slot) break;
    const std::size_t key_offset = key_slot->u16<0>();
    const std::size_t key_length = key_slot->u16<2>();
    const std::size_t value_offset = value_slot->u16<0>();
    const std::size_t value_length = value_slot->u16<2>();

    const std::size_t key_at = key_table + key_offset;
    // Values are packed from the end of the block; an offset that cannot be
    // counted from the end is counted from the value table instead.
    const std::size_t value_at = value_offset + value_length <= size ? size - value_offset : value_table + value_offset;
    if (!node.has(key_at, key_length)) continue;
    const auto value = node.sub(value_at, value_length);
    if (!value) continue;

    if (header.is_leaf()) {
      walk.records.push_back(LeafRecord{shared, key_at, key_length, value_at, value_length});
      continue;
    }
    // An index value holds the child's block number; a shorter one is passed over.
    const auto child_block = value->u64(0);
    if (!child_block) continue;
    // A child whose position does not fit in 64 bits lies on no source: skipped, never wrapped.
    const auto child = core::checked_mul_add(*child_block, walk.block_size, walk.container_offset);
    if (!child) continue;
    // A node met again (a link back to an ancestor, a shared child, a node of
    // another volume's tree) and levels past the limit are not walked a second
    // time or any deeper.
    if (depth + 1 > kMaxTreeDepth || !walk.walked.first_visit(*child)) continue;
    // A failing child is passed over, and named when the caller asked for
    // failures; the records it appended before failing stay.
    if (auto walked_child = walk_node(walk, *child, depth + 1); !walked_child && walk.failures != nullptr) {
      walk.failures->push_back(std::move(walked_child.error()));
    }
  }
  return {};
}

}  // namespace

BtreeNodeHeader BtreeNodeHeader::parse(std::span<const std::uint8_t> bytes) {
  const core::ByteView view(bytes);
  BtreeNodeHeader h;
  h.flags = view.u16(0).value_or(0);
  h.entry_count = view.u16(2).value_or(0);
  h.key_table_offset = view.u16(4).value_or(0);
  h.value_table_offset = view.u16(8).value_or(0);
  return h;
}

std::expected<void, ApfsError> traverse_btree_node(const core::BlockSource& source, std::uint64_t node_position,
                                                   std::uint32_t block_size, std::uint64_t container_offset,
                                                   std::vector<LeafRecord>& records, WalkedNodes& walked,
                                                   std::vector<ApfsError>* failures) {
  // The block size frames every node and sizes its buffer; only a container's
  // valid sizes (at most 64 KiB) are accepted.
  if (!is_valid_block_size(block_size)) return std::unexpected(ApfsError{apfs_errors::InvalidBlockSize{block_size}});
  if (!walked.first_visit(node_position)) return {};
  Walk walk{source, block_size, container_offset, records, walked, failures};
  return walk_node(walk, node_position, 0);
}

std::expected<void, ApfsError> traverse_btree_node(const core::BlockSource& source, std::uint64_t node_position,
                                                   std::uint32_t block_size, std::uint64_t container_offset,
                                                   std::vector<LeafRecord>& records) {
  WalkedNodes walked;
  return traverse_btree_node(source, node_position, block_size, container_offset, records, walked);
}

}  // namespace data_recovery::fs_apfs
