#pragma once
// A small exFAT volume built in memory for the reader's tests: 512-byte
// sectors, the boot sector in sector 0, the FAT from sector 1, the cluster heap
// right after it, and the root directory in cluster 2.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"

namespace exfat_test {

inline void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A valid 512-byte boot sector with the given geometry.
inline std::vector<std::uint8_t> boot_sector_bytes(std::uint32_t fat_offset, std::uint32_t fat_length,
                                                   std::uint32_t heap_offset, std::uint32_t cluster_count,
                                                   std::uint32_t root_cluster, std::uint8_t bps_shift = 9,
                                                   std::uint8_t spc_shift = 0) {
  std::vector<std::uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x76;
  b[2] = 0x90;
  const std::string oem = "EXFAT   ";
  for (std::size_t i = 0; i < 8; ++i) b[3 + i] = static_cast<std::uint8_t>(oem[i]);
  put_le(b, 80, fat_offset, 4);
  put_le(b, 84, fat_length, 4);
  put_le(b, 88, heap_offset, 4);
  put_le(b, 92, cluster_count, 4);
  put_le(b, 96, root_cluster, 4);
  put_le(b, 104, 0x0100, 2);
  b[108] = bps_shift;
  b[109] = spc_shift;
  b[110] = 1;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

struct SetOptions {
  bool directory = false;
  bool deleted = false;
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
  bool no_fat_chain = false;
  std::optional<std::uint8_t> name_length;  // default: the name's unit count
  std::uint32_t created = 0x11111111, modified = 0x22222222, accessed = 0x33333333;
};

// One file entry set: file entry, stream extension and as many name entries
// as the name needs.
inline std::vector<std::uint8_t> file_set(const std::u16string& name, const SetOptions& o = {}) {
  const std::size_t name_slots = (name.size() + 14) / 15;
  std::vector<std::uint8_t> s(32 * (2 + name_slots), 0);
  s[0] = o.deleted ? 0x05 : 0x85;
  s[1] = static_cast<std::uint8_t>(1 + name_slots);
  s[4] = o.directory ? 0x10 : 0x20;
  put_le(s, 8, o.created, 4);
  put_le(s, 12, o.modified, 4);
  put_le(s, 16, o.accessed, 4);
  s[32] = o.deleted ? 0x40 : 0xC0;
  s[33] = static_cast<std::uint8_t>(0x01 | (o.no_fat_chain ? 0x02 : 0));
  s[35] = o.name_length.value_or(static_cast<std::uint8_t>(name.size()));
  put_le(s, 32 + 20, o.first_cluster, 4);
  put_le(s, 32 + 8, o.data_length, 8);
  put_le(s, 32 + 24, o.data_length, 8);
  for (std::size_t k = 0; k < name_slots; ++k) {
    const std::size_t slot = 64 + 32 * k;
    s[slot] = o.deleted ? 0x41 : 0xC1;
    for (std::size_t i = 0; i < 15 && 15 * k + i < name.size(); ++i) put_le(s, slot + 2 + 2 * i, name[15 * k + i], 2);
  }
  return s;
}

class TestVolume {
 public:
  // `cluster_count` clusters of 2^spc_shift sectors each; the root chain is
  // cluster 2 alone, ended.
  explicit TestVolume(std::uint32_t cluster_count = 32, std::uint8_t spc_shift = 0, std::uint64_t prefix = 0)
      : prefix_(prefix), spc_shift_(spc_shift), cluster_count_(cluster_count) {
    fat_length_ = static_cast<std::uint32_t>((4 * (std::uint64_t{cluster_count} + 2) + 511) / 512);
    heap_offset_ = 1 + fat_length_;
    bytes_.assign(prefix + (std::uint64_t{heap_offset_} + (std::uint64_t{cluster_count} << spc_shift)) * 512, 0);
    const auto boot = boot_sector_bytes(1, fat_length_, heap_offset_, cluster_count, 2, 9, spc_shift);
    std::copy(boot.begin(), boot.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(prefix));
    set_fat(0, 0xFFFFFFF8);
    set_fat(1, 0xFFFFFFFF);
    set_fat(2, 0xFFFFFFFF);
  }

  std::uint64_t cluster_size() const { return std::uint64_t{512} << spc_shift_; }
  std::uint64_t cluster_pos(std::uint32_t c) const {
    return prefix_ + heap_offset_ * 512ull + (c - 2ull) * cluster_size();
  }
  std::uint64_t fat_entry_pos(std::uint32_t c) const { return prefix_ + 512 + 4ull * c; }
  std::uint64_t prefix() const { return prefix_; }

  void set_fat(std::uint32_t c, std::uint32_t next) { put_le(bytes_, fat_entry_pos(c), next, 4); }
  // Links the clusters in order and ends the chain after the last.
  void chain(std::initializer_list<std::uint32_t> clusters) {
    const std::vector<std::uint32_t> v(clusters);
    for (std::size_t i = 0; i < v.size(); ++i) set_fat(v[i], i + 1 < v.size() ? v[i + 1] : 0xFFFFFFFF);
  }
  void put(std::uint64_t pos, std::span<const std::uint8_t> data) {
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  // Appends an entry set to the directory slots that start in cluster `c`;
  // returns the set's position.
  std::uint64_t add_set(std::uint32_t c, const std::vector<std::uint8_t>& set) {
    std::uint64_t& used = used_[c];
    const std::uint64_t pos = cluster_pos(c) + used;
    put(pos, set);
    used += set.size();
    return pos;
  }
  std::vector<std::uint8_t>& bytes() { return bytes_; }
  data_recovery::core::MemoryBlockSource source() const { return data_recovery::core::MemoryBlockSource(bytes_); }
  data_recovery::fs_exfat::ExFatBootSector boot() const {
    return *data_recovery::fs_exfat::ExFatBootSector::parse(
        std::span<const std::uint8_t>(bytes_).subspan(static_cast<std::size_t>(prefix_), 512));
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t prefix_;
  std::uint8_t spc_shift_;
  std::uint32_t cluster_count_;
  std::uint32_t fat_length_ = 0;
  std::uint32_t heap_offset_ = 0;
  std::map<std::uint32_t, std::uint64_t> used_;
};

}  // namespace exfat_test
