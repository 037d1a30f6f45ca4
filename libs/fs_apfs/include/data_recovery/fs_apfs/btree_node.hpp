#pragma once
// The B-tree nodes in the layout this inspector reads: an object header, a
// 12-byte node header at offset 32, a key table and a value table counted from
// offset 56, keys after the key table, values packed from the end of the block.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <unordered_set>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_apfs/apfs_error.hpp"

namespace data_recovery::fs_apfs {

// Node offset where the key and value tables are counted from.
inline constexpr std::size_t kNodeTableBase = 56;
// Flag bit of a leaf node.
inline constexpr std::uint16_t kLeafFlag = 0x0002;
// Deepest level walked below a root. With two children per index node a tree
// this deep would hold 2^64 leaves, so only a looping or damaged tree gets here;
// the limit also bounds the walk's recursion.
inline constexpr unsigned kMaxTreeDepth = 64;

// The node header at node offsets 32-43.
struct BtreeNodeHeader {
  std::uint16_t flags = 0;
  std::uint16_t entry_count = 0;
  std::uint16_t key_table_offset = 0;
  std::uint16_t value_table_offset = 0;

  [[nodiscard]] bool is_leaf() const { return (flags & kLeafFlag) != 0; }
  // Reads the header from its 12 bytes; bytes missing read as zero. Never fails.
  [[nodiscard]] static BtreeNodeHeader parse(std::span<const std::uint8_t> bytes);
};

// One leaf entry: its key and value bytes inside the node block that holds them.
// Records share their node's bytes instead of copying them, so overlapping keys
// and values cost no more memory than the node itself.
struct LeafRecord {
  std::shared_ptr<const std::vector<std::uint8_t>> node;
  std::size_t key_at = 0;
  std::size_t key_length = 0;
  std::size_t value_at = 0;
  std::size_t value_length = 0;

  [[nodiscard]] std::span<const std::uint8_t> key() const {
    return std::span<const std::uint8_t>(*node).subspan(key_at, key_length);
  }
  [[nodiscard]] std::span<const std::uint8_t> value() const {
    return std::span<const std::uint8_t>(*node).subspan(value_at, value_length);
  }
};

// The nodes one scan has walked, by byte position. A node is walked once per
// scan, whichever volume or parent reaches it first, so volumes that share a
// tree, and index nodes that share children, cost no more than the nodes the
// source holds.
class WalkedNodes {
 public:
  // True the first time a position is offered, false ever after.
  [[nodiscard]] bool first_visit(std::uint64_t position) { return positions_.insert(position).second; }
  // The number of nodes walked (or tried) so far.
  [[nodiscard]] std::size_t size() const { return positions_.size(); }

 private:
  std::unordered_set<std::uint64_t> positions_;
};

// Walks the node at byte position `node_position` and, depth first, every child
// it links to (at container_offset + block number x block size), appending leaf
// records to `records` in entry order. Fails only for the node itself: Read,
// UnexpectedEof (a short block) or InvalidBlockSize, each naming the node's
// place; failing children, children whose position overflows 64 bits, nodes
// already in `walked` and levels past kMaxTreeDepth contribute nothing. A root
// already in `walked` is not walked again: success, nothing appended. With
// `failures` given, the error of every child node that failed (naming its
// place) is appended to it, in the order they were met.
[[nodiscard]] std::expected<void, ApfsError> traverse_btree_node(const core::BlockSource& source,
                                                                 std::uint64_t node_position, std::uint32_t block_size,
                                                                 std::uint64_t container_offset,
                                                                 std::vector<LeafRecord>& records, WalkedNodes& walked,
                                                                 std::vector<ApfsError>* failures = nullptr);

// The same walk on its own: only the nodes it meets itself count as walked.
[[nodiscard]] std::expected<void, ApfsError> traverse_btree_node(const core::BlockSource& source,
                                                                 std::uint64_t node_position, std::uint32_t block_size,
                                                                 std::uint64_t container_offset,
                                                                 std::vector<LeafRecord>& records);

}  // namespace data_recovery::fs_apfs
