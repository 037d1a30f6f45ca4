#pragma once
// A set of cluster numbers for the loop checks: open addressing over a
// power-of-two table of 32-bit slots, 0 marking a free slot (cluster numbers
// start at 2). It costs at most 16 bytes per member, whatever the volume's
// cluster count claims.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace data_recovery::fs_exfat::detail {

class ClusterSet {
 public:
  [[nodiscard]] bool contains(std::uint32_t cluster) const {
    if (table_.empty()) return false;
    for (std::size_t at = slot_of(cluster);; at = (at + 1) & (table_.size() - 1)) {
      if (table_[at] == cluster) return true;
      if (table_[at] == 0) return false;
    }
  }

  // Adds a cluster number of 2 or more; true when it was not there yet.
  bool insert(std::uint32_t cluster) {
    if (2 * (size_ + 1) > table_.size()) grow();
    for (std::size_t at = slot_of(cluster);; at = (at + 1) & (table_.size() - 1)) {
      if (table_[at] == cluster) return false;
      if (table_[at] == 0) {
        table_[at] = cluster;
        ++size_;
        return true;
      }
    }
  }

  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  [[nodiscard]] std::size_t slot_of(std::uint32_t cluster) const {
    // Fibonacci hashing spreads the runs of consecutive clusters that files
    // and directories are made of.
    return static_cast<std::size_t>((std::uint64_t{cluster} * 0x9E3779B97F4A7C15ull) >> (64 - bits_));
  }

  void grow() {
    std::vector<std::uint32_t> old = std::move(table_);
    bits_ = old.empty() ? 4 : bits_ + 1;
    table_.assign(std::size_t{1} << bits_, 0);
    size_ = 0;
    for (const std::uint32_t c : old) {
      if (c != 0) insert(c);
    }
  }

  std::vector<std::uint32_t> table_;
  std::size_t size_ = 0;
  unsigned bits_ = 0;  // log2 of the table's size
};

}  // namespace data_recovery::fs_exfat::detail
