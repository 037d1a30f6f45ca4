#include "data_recovery/fs_exfat/fat_chain.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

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

namespace {
std::string describe_chain(std::uint32_t first_cluster, std::uint64_t n, std::uint32_t last, ChainEnd end,
                           std::uint32_t stop_value) {
  const char* unit = n == 1 ? "cluster" : "clusters";
  switch (end) {
    case ChainEnd::Limit:
      return fmt::format("the FAT chain from cluster {} was followed for {} {}", first_cluster, n, unit);
    case ChainEnd::EndOfChain:
      return fmt::format("the FAT chain from cluster {} ends after {} {} (FAT entry of cluster {}: {:#010x})",
                         first_cluster, n, unit, n == 0 ? first_cluster : last, stop_value);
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
}  // namespace

std::string FatChain::describe(std::uint32_t first_cluster) const {
  return describe_chain(first_cluster, clusters.size(), clusters.empty() ? 0 : clusters.back(), end, stop_value);
}

namespace detail {

std::string ChainShape::describe(std::uint32_t first_cluster) const {
  return describe_chain(first_cluster, length, last, end, stop_value);
}

namespace {

std::expected<ChainShape, ExFatError> measure_with(FatReader& fat, const core::BlockSource& source,
                                                   const ExFatBootSector& boot, std::uint64_t volume_offset,
                                                   std::uint32_t first_cluster, std::uint64_t max_clusters) {
  ChainShape shape;
  if (max_clusters == 0) return shape;
  if (!boot.is_valid_cluster(first_cluster)) {
    shape.end = ChainEnd::OutsideHeap;
    shape.stop_value = first_cluster;
    return shape;
  }
  const ChainShape limit{max_clusters, 0, ChainEnd::Limit, 0};
  // The walk goes on past the limit (while the chain does) until Brent's
  // search has seen any loop whose first repeat lies within the limit: with
  // the tortoise at power-of-two positions that takes fewer than three times
  // the limit's steps.
  const std::uint64_t search_end = max_clusters > UINT64_MAX / 4 ? UINT64_MAX : 3 * max_clusters + 2;
  std::uint32_t current = first_cluster;  // the cluster at position `index`
  std::uint64_t index = 0;
  std::uint32_t tortoise = first_cluster;
  std::uint64_t tortoise_at = 0;
  std::uint64_t power = 1;
  std::optional<std::uint64_t> cycle;
  while (index + 1 < search_end) {
    const bool within = index + 1 < max_clusters;
    const auto next = fat.entry(current);
    // Past the limit the chain is only searched for a loop: an entry that
    // cannot be read there ends the search.
    if (!next) {
      if (within) return std::unexpected(next.error());
      return limit;
    }
    const bool ends = !names_next_cluster(*next) || !boot.is_valid_cluster(*next);
    if (ends) {
      // A chain that ends holds no loop.
      if (!within) return limit;
      shape.length = index + 1;
      shape.last = current;
      shape.end = names_next_cluster(*next) ? ChainEnd::OutsideHeap : ChainEnd::EndOfChain;
      shape.stop_value = *next;
      return shape;
    }
    current = *next;
    ++index;
    if (current == tortoise) {
      cycle = index - tortoise_at;
      break;
    }
    if (index - tortoise_at == power) {
      tortoise = current;
      tortoise_at = index;
      power *= 2;
    }
  }
  if (!cycle) return limit;
  // The loop's length is known; its start is where a walker from the first
  // cluster meets one that is that many clusters ahead. The first cluster met
  // twice is the loop's start, met again after start + length clusters.
  FatReader ahead_fat(source, boot, volume_offset);
  std::uint32_t ahead = first_cluster;
  for (std::uint64_t i = 0; i < *cycle; ++i) {
    const auto next = ahead_fat.entry(ahead);
    if (!next) return std::unexpected(next.error());
    ahead = *next;
  }
  FatReader behind_fat(source, boot, volume_offset);
  std::uint32_t behind = first_cluster;
  std::uint64_t start = 0;
  while (behind != ahead) {
    // Both walkers read the entries the search read: they meet within it.
    if (start >= search_end) return limit;
    const auto a = ahead_fat.entry(ahead);
    if (!a) return std::unexpected(a.error());
    const auto b = behind_fat.entry(behind);
    if (!b) return std::unexpected(b.error());
    ahead = *a;
    behind = *b;
    ++start;
  }
  const std::uint64_t first_repeat = start + *cycle;
  if (first_repeat >= max_clusters) return limit;
  shape.length = first_repeat;
  shape.end = ChainEnd::Loop;
  shape.stop_value = behind;
  return shape;
}

std::expected<void, ExFatError> stretches_with(FatReader& fat, const ExFatBootSector& boot, std::uint32_t first_cluster,
                                               std::uint64_t length, const StretchVisitor& visit) {
  if (length == 0) return {};
  std::uint32_t start = first_cluster;
  std::uint64_t taken = 1;
  while (true) {
    std::uint64_t count = 1;
    std::optional<std::uint32_t> following;
    while (taken < length) {
      const auto next = fat.entry(static_cast<std::uint32_t>(start + count - 1));
      if (!next) return std::unexpected(next.error());
      ++taken;
      if (std::uint64_t{*next} == std::uint64_t{start} + count) {
        ++count;
        continue;
      }
      following = *next;
      break;
    }
    if (auto done = visit(start, count); !done) return done;
    if (!following) return {};
    // The measured chain names only clusters of the heap; a FAT that says
    // otherwise now ends the chain here.
    if (!boot.is_valid_cluster(*following)) return {};
    start = *following;
  }
}

}  // namespace

std::expected<ChainShape, ExFatError> measure_fat_chain(const core::BlockSource& source, const ExFatBootSector& boot,
                                                        std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                        std::uint64_t max_clusters) {
  FatReader fat(source, boot, volume_offset);
  return measure_with(fat, source, boot, volume_offset, first_cluster, max_clusters);
}

std::expected<ChainShape, ExFatError> stream_fat_chain(const core::BlockSource& source, const ExFatBootSector& boot,
                                                       std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                       std::uint64_t max_clusters, const StretchVisitor& visit) {
  // One reader for both walks: the FAT block the measuring walk ended on is
  // where the delivering walk starts, so a short chain's FAT is read once.
  FatReader fat(source, boot, volume_offset);
  auto shape = measure_with(fat, source, boot, volume_offset, first_cluster, max_clusters);
  if (!shape) return shape;
  if (auto done = stretches_with(fat, boot, first_cluster, shape->length, visit); !done) {
    return std::unexpected(done.error());
  }
  return shape;
}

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
