#include "data_recovery/fs_exfat/directory_walk.hpp"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "allocation_bitmap.hpp"
#include "cluster_reader.hpp"
#include "cluster_set.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"

namespace data_recovery::fs_exfat {

namespace {

constexpr std::uint8_t kEndOfDirectory = 0x00;

bool holds_end_of_directory(std::span<const std::uint8_t> cluster) {
  for (std::size_t at = 0; at < cluster.size(); at += kDirectorySlotSize) {
    if (cluster[at] == kEndOfDirectory) return true;
  }
  return false;
}

// The clusters of a directory without a data length, as far as they can go.
std::expected<detail::Allocation, ExFatError> unsized_clusters(const core::BlockSource& source,
                                                               const ExFatBootSector& boot, std::uint64_t volume_offset,
                                                               std::uint32_t first_cluster, bool no_fat_chain,
                                                               const detail::ClusterSet& taken) {
  const auto available = detail::heap_bytes_available(source, boot, volume_offset);
  if (!available) return std::unexpected(available.error());
  // No directory holds more clusters than the source has from the heap on.
  const std::uint64_t most = *available / boot.cluster_size();
  detail::Allocation allocation;
  if (!boot.is_valid_cluster(first_cluster)) {
    allocation.gap = fmt::format("cluster {} lies outside the cluster heap", first_cluster);
    return allocation;
  }
  if (most == 0) {
    allocation.gap = fmt::format("the source ends before cluster {}", first_cluster);
    return allocation;
  }
  if (no_fat_chain) {
    // Consecutive numbers, up to the last cluster of the heap.
    const std::uint64_t count = std::min<std::uint64_t>(kUnsizedContiguousDirectoryClusters, most);
    for (std::uint64_t c = first_cluster; c < first_cluster + count && boot.is_valid_cluster(c); ++c) {
      allocation.clusters.push_back(static_cast<std::uint32_t>(c));
    }
    return allocation;
  }
  auto chain = detail::follow_fat_chain(source, boot, volume_offset, first_cluster, most, &taken);
  if (!chain) return std::unexpected(chain.error());
  // The end mark is how such a chain ends; anything else is damage, should the
  // directory need the clusters it would have had.
  if (chain->end != ChainEnd::Limit && !(chain->end == ChainEnd::EndOfChain && chain->stop_value == kEndOfChainMark)) {
    allocation.gap = chain->describe(first_cluster);
  }
  allocation.clusters = std::move(chain->clusters);
  return allocation;
}

// What deleted directories are read against: the allocation bitmap, and the
// first clusters of the deleted directories found so far. The free clusters
// after a deleted directory's first one are only likely its own; where one is
// another deleted directory's start, it is that directory's.
struct DeletedDirectories {
  const detail::AllocationBitmap& bitmap;
  const detail::ClusterSet& starts;
};

// The clusters of a directory, none of them in `taken`: those its data length
// needs (a deleted directory's judged by `deleted`), or those it can have
// without a length.
std::expected<detail::Allocation, ExFatError> directory_allocation(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t data_length, bool no_fat_chain, const detail::ClusterSet& taken,
    const DeletedDirectories* deleted) {
  if (data_length == 0) {
    // A deleted directory without a length leaves nothing to go by.
    if (deleted != nullptr) return detail::Allocation{};
    return unsized_clusters(source, boot, volume_offset, first_cluster, no_fat_chain, taken);
  }
  if (auto fits = detail::check_data_length(source, boot, volume_offset, data_length); !fits) {
    return std::unexpected(fits.error());
  }
  const std::uint64_t needed = detail::clusters_for(boot, data_length);
  if (deleted != nullptr) {
    return detail::deleted_entry_clusters(source, boot, volume_offset, first_cluster, needed, no_fat_chain,
                                          deleted->bitmap, &taken);
  }
  return detail::entry_clusters(source, boot, volume_offset, first_cluster, needed, no_fat_chain, &taken);
}

// Lists one directory, reading no cluster that is in `taken` and adding those
// it reads. A deleted directory (`deleted` given) is read as far as its
// clusters are still its own; that it ends there is no damage.
std::expected<DirectoryListing, ExFatError> list_once(const core::BlockSource& source, const ExFatBootSector& boot,
                                                      std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                      std::uint64_t data_length, bool no_fat_chain,
                                                      detail::ClusterSet& taken,
                                                      const DeletedDirectories* deleted = nullptr) {
  const bool sized = data_length != 0;
  DirectoryListing listing;
  if (taken.contains(first_cluster)) {
    if (deleted == nullptr) {
      listing.damage = fmt::format("its first cluster {} belongs to a directory listed before", first_cluster);
    }
    return listing;
  }
  auto allocation =
      directory_allocation(source, boot, volume_offset, first_cluster, data_length, no_fat_chain, taken, deleted);
  if (!allocation) return std::unexpected(allocation.error());

  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> piece_offsets;
  const std::uint64_t cluster_size = boot.cluster_size();
  bool ended = false;  // an end-of-directory slot or an empty read ended it
  std::uint64_t remaining = data_length;
  for (const std::uint32_t c : allocation->clusters) {
    if (c == detail::kLostCluster || (deleted != nullptr && c != first_cluster && deleted->starts.contains(c))) {
      // The rest of a deleted directory belongs to other entries now.
      ended = true;
      break;
    }
    if (taken.contains(c)) {
      // A contiguous run (chains stop before such a cluster).
      listing.damage = fmt::format("its cluster {} belongs to a directory listed before", c);
      break;
    }
    taken.insert(c);
    // At most the cluster size (2^25), so it fits the machine word.
    const auto n = static_cast<std::size_t>(sized ? std::min(cluster_size, remaining) : cluster_size);
    const std::size_t start = bytes.size();
    const auto piece = detail::append_cluster(source, boot, volume_offset, c, n, bytes);
    if (!piece) return std::unexpected(piece.error());
    if (!sized && piece->bytes_read == 0) {
      bytes.resize(start);
      ended = true;
      break;
    }
    piece_offsets.push_back(piece->position);
    remaining -= sized ? n : 0;
    if (!sized && holds_end_of_directory(std::span<const std::uint8_t>(bytes).subspan(start))) {
      ended = true;
      break;
    }
  }
  if (deleted == nullptr && listing.damage.empty() && !ended && !allocation->gap.empty()) {
    listing.damage = std::move(allocation->gap);
  }

  listing.entries = parse_directory_entries(bytes, 0);
  // Every piece but the last is a whole cluster, so a slot's piece is its
  // position divided by the cluster size; the entry's id is where that slot
  // really lies, even when the directory's clusters are not contiguous.
  for (auto& entry : listing.entries) {
    const std::uint64_t p = entry.entry_offset;
    entry.entry_offset = piece_offsets[p / cluster_size] + p % cluster_size;
  }
  return listing;
}

}  // namespace

std::expected<DirectoryListing, ExFatError> list_directory(const core::BlockSource& source, const ExFatBootSector& boot,
                                                           std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                           std::uint64_t data_length, bool no_fat_chain) {
  detail::ClusterSet taken;
  return list_once(source, boot, volume_offset, first_cluster, data_length, no_fat_chain, taken);
}

namespace {

// The breadth-first walk: live directories first, so that their clusters are
// theirs, then deleted ones, as far as their clusters are not another's.
class Walk {
 public:
  Walk(const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset)
      : source_(source), boot_(boot), volume_offset_(volume_offset) {}

  std::expected<ExFatScan, ExFatError> run() {
    // The root is always followed through the FAT and has no data length.
    auto root = list_once(source_, boot_, volume_offset_, boot_.root_directory_cluster, 0, false, taken_);
    if (!root) return std::unexpected(root.error());
    if (!root->damage.empty()) scan_.damaged.push_back({std::nullopt, std::move(root->damage)});
    // Root entries stay without a parent: they are the tree's top level.
    take(root->entries, std::nullopt, false);

    // Each directory taken from a queue reads at least one cluster not read
    // before, or none at all, so the walk ends with the clusters of the volume.
    while (!live_.empty()) {
      const Pending dir = live_.front();
      live_.pop_front();
      visit(dir, nullptr);
    }
    if (!deleted_.empty()) {
      // Read only when there is a deleted directory to judge.
      const auto bitmap = detail::AllocationBitmap::read(source_, boot_, volume_offset_);
      const DeletedDirectories against{bitmap, deleted_starts_};
      while (!deleted_.empty()) {
        const Pending dir = deleted_.front();
        deleted_.pop_front();
        visit(dir, &against);
      }
    }
    return std::move(scan_);
  }

 private:
  struct Pending {
    std::uint32_t first_cluster;
    std::uint64_t data_length;
    bool no_fat_chain;
    std::uint64_t entry_offset;
  };

  void visit(const Pending& dir, const DeletedDirectories* deleted) {
    auto listed = list_once(source_, boot_, volume_offset_, dir.first_cluster, dir.data_length, dir.no_fat_chain,
                            taken_, deleted);
    if (!listed) {
      scan_.damaged.push_back({dir.entry_offset, listed.error().display()});
      return;
    }
    if (!listed->damage.empty()) scan_.damaged.push_back({dir.entry_offset, std::move(listed->damage)});
    take(listed->entries, dir.entry_offset, deleted != nullptr);
  }

  // Appends a directory's entries with their parent, and queues its
  // subdirectories. Everything in a deleted directory is deleted with it.
  void take(std::vector<ExFatEntry>& entries, std::optional<std::uint64_t> parent, bool in_deleted) {
    for (auto& entry : entries) {
      entry.parent = parent;
      entry.is_deleted = entry.is_deleted || in_deleted;
      if (entry.is_directory && entry.first_cluster >= 2) {
        (entry.is_deleted ? deleted_ : live_)
            .push_back({entry.first_cluster, entry.data_length, entry.no_fat_chain, entry.entry_offset});
        if (entry.is_deleted) deleted_starts_.insert(entry.first_cluster);
      }
      scan_.entries.push_back(std::move(entry));
    }
  }

  const core::BlockSource& source_;
  const ExFatBootSector& boot_;
  std::uint64_t volume_offset_;
  // Every directory cluster read so far: a directory that comes back to one of
  // them (a cycle), or a deleted one whose cluster a live one took over, does
  // not read it again.
  detail::ClusterSet taken_;
  std::deque<Pending> live_;
  std::deque<Pending> deleted_;
  detail::ClusterSet deleted_starts_;  // the first clusters of the deleted directories found
  ExFatScan scan_;
};

}  // namespace

std::expected<ExFatScan, ExFatError> scan_exfat_vfs(const core::BlockSource& source, const ExFatBootSector& boot,
                                                    std::uint64_t volume_offset) {
  return Walk(source, boot, volume_offset).run();
}

}  // namespace data_recovery::fs_exfat
