#include "data_recovery/fs_exfat/fat_chain.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "cluster_reader.hpp"
#include "cluster_set.hpp"
#include "data_recovery/core/byte_view.hpp"

namespace data_recovery::fs_exfat {

namespace {

bool names_next_cluster(std::uint32_t value) { return value >= 2 && value <= kLastChainValue; }

// FAT entries are read a block at a time: the clusters of most chains follow
// one another, so one read serves many steps.
constexpr std::uint64_t kFatBlock = 4096;

class FatReader {
 public:
  FatReader(const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset)
      : source_(source), boot_(boot), volume_offset_(volume_offset) {}

  std::expected<std::uint32_t, ExFatError> entry(std::uint32_t cluster) {
    const auto at = boot_.fat_entry_offset(volume_offset_, cluster);
    if (!at) return std::unexpected(at.error());
    if (!(*at >= block_start_ && *at - block_start_ + 4 <= block_length_)) fill(cluster);
    if (*at >= block_start_ && *at - block_start_ + 4 <= block_length_) {
      if (const auto value = core::ByteView(block_).u32(static_cast<std::size_t>(*at - block_start_))) return *value;
    }
    // Outside what a block read delivered: the entry's own read says why.
    std::array<std::uint8_t, 4> bytes{};
    const auto read = source_.read_at(*at, bytes);
    if (!read) return std::unexpected(ExFatError{exfat_errors::Read{read.error(), what(cluster)}});
    if (read->bytes_read < bytes.size()) {
      return std::unexpected(ExFatError{exfat_errors::UnexpectedEof{fmt::format("{} at byte {}", what(cluster), *at)}});
    }
    return core::FixedBytes<4>(bytes).u32<0>();
  }

 private:
  static std::string what(std::uint32_t cluster) { return fmt::format("FAT entry of cluster {}", cluster); }

  // Reads the block of the FAT that holds `cluster`'s entry, as far as the
  // source reaches; leaves the block empty when that read fails.
  void fill(std::uint32_t cluster) {
    block_length_ = 0;
    const std::uint32_t first = cluster - cluster % static_cast<std::uint32_t>(kFatBlock / 4);
    const auto start = boot_.fat_entry_offset(volume_offset_, first);
    if (!start || *start >= source_.size()) return;
    const auto length = static_cast<std::size_t>(std::min(kFatBlock, source_.size() - *start));
    block_.assign(length, 0);
    const auto read = source_.read_at(*start, block_);
    if (!read) return;
    block_start_ = *start;
    block_length_ = read->bytes_read;
  }

  const core::BlockSource& source_;
  const ExFatBootSector& boot_;
  std::uint64_t volume_offset_;
  std::vector<std::uint8_t> block_;
  std::uint64_t block_start_ = 0;
  std::uint64_t block_length_ = 0;
};

}  // namespace

std::string FatChain::describe(std::uint32_t first_cluster) const {
  const std::size_t n = clusters.size();
  const char* unit = n == 1 ? "cluster" : "clusters";
  switch (end) {
    case ChainEnd::Limit:
      return fmt::format("the FAT chain from cluster {} was followed for {} {}", first_cluster, n, unit);
    case ChainEnd::EndOfChain:
      return fmt::format("the FAT chain from cluster {} ends after {} {} (FAT entry of cluster {}: {:#010x})",
                         first_cluster, n, unit, n == 0 ? first_cluster : clusters.back(), stop_value);
    case ChainEnd::OutsideHeap:
      if (n == 0) return fmt::format("cluster {} lies outside the cluster heap", stop_value);
      return fmt::format("the FAT chain from cluster {} leaves the cluster heap after {} {} (next cluster {})",
                         first_cluster, n, unit, stop_value);
    case ChainEnd::Loop:
      return fmt::format("the FAT chain from cluster {} loops back to cluster {} after {} {}", first_cluster,
                         stop_value, n, unit);
    case ChainEnd::Claimed:
      return fmt::format("the FAT chain from cluster {} runs into cluster {} of a directory listed before, after {} {}",
                         first_cluster, stop_value, n, unit);
  }
  return {};
}

namespace detail {

std::expected<FatChain, ExFatError> follow_fat_chain(const core::BlockSource& source, const ExFatBootSector& boot,
                                                     std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                     std::uint64_t max_clusters, const ClusterSet* claimed) {
  FatChain chain;
  if (max_clusters == 0) return chain;
  if (!boot.is_valid_cluster(first_cluster)) {
    chain.end = ChainEnd::OutsideHeap;
    chain.stop_value = first_cluster;
    return chain;
  }
  FatReader fat(source, boot, volume_offset);
  // Every member is a distinct valid cluster, so neither grows past the
  // cluster count or the limit.
  detail::ClusterSet seen;
  std::uint32_t current = first_cluster;
  chain.clusters.push_back(current);
  seen.insert(current);
  while (chain.clusters.size() < max_clusters) {
    const auto next = fat.entry(current);
    if (!next) return std::unexpected(next.error());
    if (!names_next_cluster(*next)) {
      chain.end = ChainEnd::EndOfChain;
      chain.stop_value = *next;
      return chain;
    }
    if (!boot.is_valid_cluster(*next)) {
      chain.end = ChainEnd::OutsideHeap;
      chain.stop_value = *next;
      return chain;
    }
    if (claimed != nullptr && claimed->contains(*next)) {
      chain.end = ChainEnd::Claimed;
      chain.stop_value = *next;
      return chain;
    }
    if (!seen.insert(*next)) {
      chain.end = ChainEnd::Loop;
      chain.stop_value = *next;
      return chain;
    }
    chain.clusters.push_back(*next);
    current = *next;
  }
  return chain;
}

}  // namespace detail

std::expected<FatChain, ExFatError> read_fat_chain(const core::BlockSource& source, const ExFatBootSector& boot,
                                                   std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                   std::uint64_t max_clusters) {
  return detail::follow_fat_chain(source, boot, volume_offset, first_cluster, max_clusters, nullptr);
}

}  // namespace data_recovery::fs_exfat
