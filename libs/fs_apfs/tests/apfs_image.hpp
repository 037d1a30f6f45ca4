#pragma once
// Builds small containers in memory for the tests: a container superblock,
// volume superblocks and B-tree nodes in the inspector's layout, each sealed
// with its Fletcher-64 value.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data_recovery/fs_apfs/superblock.hpp"

namespace apfs_test {

using Bytes = std::vector<std::uint8_t>;
using Record = std::pair<Bytes, Bytes>;  // key, value

inline void put(Bytes& b, std::size_t at, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.at(at + i) = i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0;
}

inline Bytes le(std::uint64_t v, int width) {
  Bytes out(width);
  put(out, 0, v, width);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Record dir_record(std::uint64_t parent, std::string_view name, std::uint64_t oid, bool is_dir) {
  Bytes key = cat({le(parent, 8), le(std::uint64_t{3} << 28, 4), le(name.size(), 2), Bytes(name.begin(), name.end())});
  Bytes value = cat({le(oid, 8), le(0, 8), le(0, 2), le(is_dir ? 4 : 8, 1), le(0, 1)});
  return {key, value};
}

inline Record size_record(std::uint64_t oid, std::uint64_t size) {
  return {cat({le(oid, 8), le(std::uint64_t{2} << 28, 4)}), cat({le(0, 8), le(0, 8), le(0, 8), le(size, 8)})};
}

inline Record child(std::uint64_t block) { return {cat({le(1, 8), le(0, 4)}), le(block, 8)}; }

class Image {
 public:
  Image(std::uint32_t block_size, std::size_t blocks) : bs_(block_size), bytes_(block_size * blocks, 0) {}

  std::uint32_t block_size() const { return bs_; }
  Bytes& bytes() { return bytes_; }
  std::size_t at(std::uint64_t block) const { return static_cast<std::size_t>(block) * bs_; }

  void seal(std::uint64_t block) {
    const auto span = std::span<const std::uint8_t>(bytes_).subspan(at(block), bs_);
    put(bytes_, at(block), data_recovery::fs_apfs::fletcher64(span), 8);
  }

  // Container superblock at block 0 listing `fs_oids`.
  Image& container(std::vector<std::uint64_t> fs_oids, std::uint32_t max_fs = 0) {
    const std::size_t b = at(0);
    put(bytes_, b + 8, 1, 8);
    put(bytes_, b + 24, 0x80000001, 4);
    std::copy_n("NXSB", 4, bytes_.begin() + b + 32);
    put(bytes_, b + 36, bs_, 4);
    put(bytes_, b + 40, bytes_.size() / bs_, 8);
    put(bytes_, b + 152, 1005, 8);
    put(bytes_, b + 160, 1010, 8);
    put(bytes_, b + 168, 1015, 8);
    put(bytes_, b + 180, max_fs ? max_fs : fs_oids.size(), 4);
    for (std::size_t i = 0; i < fs_oids.size(); ++i) put(bytes_, b + 184 + 8 * i, fs_oids[i], 8);
    seal(0);
    return *this;
  }

  Image& volume(std::uint64_t block, std::uint64_t root_block) {
    const std::size_t b = at(block);
    std::copy_n("APFS", 4, bytes_.begin() + b + 32);
    put(bytes_, b + 124, root_block, 8);
    seal(block);
    return *this;
  }

  // A node with keys after both tables and values packed from the block's end.
  Image& node(std::uint64_t block, bool leaf, const std::vector<Record>& records,
              std::uint16_t entry_count_override = 0) {
    const std::size_t b = at(block);
    const std::size_t n = records.size();
    put(bytes_, b + 32, leaf ? 2 : 0, 2);
    put(bytes_, b + 34, entry_count_override ? entry_count_override : n, 2);
    put(bytes_, b + 36, 0, 2);
    put(bytes_, b + 40, 4 * n, 2);
    std::size_t key_cursor = 8 * n;
    std::size_t value_cursor = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& [key, value] = records[i];
      value_cursor += value.size();
      put(bytes_, b + 56 + 4 * i, key_cursor, 2);
      put(bytes_, b + 56 + 4 * i + 2, key.size(), 2);
      put(bytes_, b + 56 + 4 * n + 4 * i, value_cursor, 2);
      put(bytes_, b + 56 + 4 * n + 4 * i + 2, value.size(), 2);
      std::copy(key.begin(), key.end(), bytes_.begin() + b + 56 + key_cursor);
      std::copy(value.begin(), value.end(), bytes_.begin() + b + bs_ - value_cursor);
      key_cursor += key.size();
    }
    seal(block);
    return *this;
  }

  // The most records a leaf's tables can name: every entry shares one directory
  // record (an empty name under `parent`, naming `oid`), its key after the tables
  // and its value in the block's last 8 bytes.
  Image& flood_leaf(std::uint64_t block, std::uint64_t parent, std::uint64_t oid) {
    const std::size_t b = at(block);
    const std::size_t n = flood_count(bs_);
    put(bytes_, b + 32, 2, 2);
    put(bytes_, b + 34, n, 2);
    put(bytes_, b + 36, 0, 2);
    put(bytes_, b + 40, 4 * n, 2);
    const std::size_t key_at = 8 * n;
    for (std::size_t i = 0; i < n; ++i) {
      put(bytes_, b + 56 + 4 * i, key_at, 2);
      put(bytes_, b + 58 + 4 * i, 14, 2);
      put(bytes_, b + 56 + 4 * n + 4 * i, 8, 2);
      put(bytes_, b + 58 + 4 * n + 4 * i, 8, 2);
    }
    put(bytes_, b + 56 + key_at, parent, 8);
    put(bytes_, b + 56 + key_at + 8, std::uint64_t{3} << 28, 4);
    put(bytes_, b + 56 + key_at + 12, 0, 2);
    put(bytes_, b + bs_ - 8, oid, 8);
    seal(block);
    return *this;
  }
  // Records in a flood_leaf of a block size: slots and the shared key and value fit.
  static constexpr std::size_t flood_count(std::uint32_t block_size) { return (block_size - 56 - 14 - 8) / 8; }

 private:
  std::uint32_t bs_;
  Bytes bytes_;
};

}  // namespace apfs_test
