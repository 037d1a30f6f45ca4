#include "data_recovery/fs_exfat/entry_data.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "allocation_bitmap.hpp"
#include "cluster_reader.hpp"
#include "cluster_set.hpp"
#include "data_recovery/fs_exfat/fat_chain.hpp"

namespace data_recovery::fs_exfat {

namespace detail {

namespace {

// A contiguous run of `needed` clusters from the first must end inside the heap.
std::expected<void, ExFatError> check_run(const ExFatBootSector& boot, std::uint32_t first_cluster,
                                          std::uint64_t needed) {
  // Computed in 64 bits: cluster_count + 2 passes the 32-bit range on a
  // corrupt volume.
  const std::uint64_t end = std::uint64_t{boot.cluster_count} + 2;
  if (needed > end - first_cluster) {
    return std::unexpected(ExFatError{exfat_errors::InvalidCluster{
        end, fmt::format("contiguous data from cluster {} needs {} clusters; the last cluster is {}", first_cluster,
                         needed, end - 1)}});
  }
  return {};
}

// Whether a deleted entry's cluster can still hold its data.
class FreeClusters {
 public:
  FreeClusters(const AllocationBitmap& bitmap, const ClusterSet* claimed) : bitmap_(bitmap), claimed_(claimed) {}
  [[nodiscard]] bool free(std::uint64_t cluster) const {
    return !bitmap_.in_use(cluster) &&
           (claimed_ == nullptr || !claimed_->contains(static_cast<std::uint32_t>(cluster)));
  }

 private:
  const AllocationBitmap& bitmap_;
  const ClusterSet* claimed_;
};

// A deleted contiguous run keeps every place; clusters in use again are lost.
Allocation deleted_run(std::uint32_t first_cluster, std::uint64_t needed, const FreeClusters& clusters) {
  Allocation allocation;
  // `needed` is bounded by the bytes the source holds, which the caller checked.
  allocation.clusters.reserve(static_cast<std::size_t>(needed));
  std::uint64_t lost = 0;
  for (std::uint64_t i = 0; i < needed; ++i) {
    // Below cluster_count + 2 (check_run), so it fits in 32 bits.
    const auto c = static_cast<std::uint32_t>(first_cluster + i);
    const bool kept = clusters.free(c);
    allocation.clusters.push_back(kept ? c : kLostCluster);
    lost += kept ? 0 : 1;
  }
  if (lost != 0) {
    allocation.gap = fmt::format("{} of its {} clusters from cluster {} are in use by other entries now", lost, needed,
                                 first_cluster);
  }
  return allocation;
}

// The free clusters from the first on, in order, up to `needed` or the last
// cluster the source holds: where a deleted file's freed chain most likely
// lay, since drivers fill free space in order.
Allocation free_clusters_from(const ExFatBootSector& boot, std::uint64_t clusters_held, std::uint32_t first_cluster,
                              std::uint64_t needed, const FreeClusters& clusters) {
  Allocation allocation;
  if (!clusters.free(first_cluster)) {
    allocation.gap = fmt::format("its first cluster {} is in use by another entry now", first_cluster);
    return allocation;
  }
  for (std::uint64_t c = first_cluster; c - 2 < clusters_held && boot.is_valid_cluster(c); ++c) {
    if (!clusters.free(c)) continue;
    // A valid cluster number, so it fits in 32 bits.
    allocation.clusters.push_back(static_cast<std::uint32_t>(c));
    if (allocation.clusters.size() == needed) return allocation;
  }
  allocation.gap = fmt::format("the volume has {} free clusters from cluster {} on, {} needed",
                               allocation.clusters.size(), first_cluster, needed);
  return allocation;
}

}  // namespace

std::expected<std::uint64_t, ExFatError> heap_bytes_available(const core::BlockSource& source,
                                                              const ExFatBootSector& boot,
                                                              std::uint64_t volume_offset) {
  const auto heap = boot.cluster_heap_start(volume_offset);
  if (!heap) return std::unexpected(heap.error());
  return source.size() > *heap ? source.size() - *heap : 0;
}

std::expected<void, ExFatError> check_data_length(const core::BlockSource& source, const ExFatBootSector& boot,
                                                  std::uint64_t volume_offset, std::uint64_t data_length) {
  const auto available = heap_bytes_available(source, boot, volume_offset);
  if (!available) return std::unexpected(available.error());
  if (data_length > *available) {
    return std::unexpected(ExFatError{exfat_errors::DataLengthTooLarge{data_length, *available}});
  }
  return {};
}

std::uint64_t clusters_for(const ExFatBootSector& boot, std::uint64_t data_length) {
  const std::uint64_t cluster_size = boot.cluster_size();
  return data_length / cluster_size + (data_length % cluster_size != 0 ? 1 : 0);
}

std::expected<PieceRead, ExFatError> append_cluster(const core::BlockSource& source, const ExFatBootSector& boot,
                                                    std::uint64_t volume_offset, std::uint32_t cluster,
                                                    std::size_t length, std::vector<std::uint8_t>& out) {
  const auto at = boot.cluster_offset(volume_offset, cluster);
  if (!at) return std::unexpected(at.error());
  // The same range rules the source applies, checked before the buffer grows so
  // that a cluster past the end costs no allocation.
  if (const auto range = core::check_read_range(*at, length, source.size()); !range) {
    return std::unexpected(ExFatError{exfat_errors::Read{range.error(), fmt::format("cluster {}", cluster)}});
  }
  const std::size_t start = out.size();
  out.resize(start + length, 0);
  const auto read = source.read_at(*at, std::span<std::uint8_t>(out).subspan(start, length));
  if (!read) {
    out.resize(start);
    return std::unexpected(ExFatError{exfat_errors::Read{read.error(), fmt::format("cluster {}", cluster)}});
  }
  return PieceRead{read->bytes_read, *at};
}

std::expected<Allocation, ExFatError> entry_clusters(const core::BlockSource& source, const ExFatBootSector& boot,
                                                     std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                     std::uint64_t needed, bool no_fat_chain,
                                                     const ClusterSet* claimed) {
  Allocation allocation;
  if (needed == 0) return allocation;
  if (!boot.is_valid_cluster(first_cluster)) {
    return std::unexpected(ExFatError{exfat_errors::InvalidCluster{first_cluster, "the first cluster of the data"}});
  }
  if (no_fat_chain) {
    if (auto run = check_run(boot, first_cluster, needed); !run) return std::unexpected(run.error());
    // Below cluster_count + 2, so every number fits in 32 bits; `needed` is bounded by the
    // bytes the source holds, which the caller checked.
    allocation.clusters.reserve(static_cast<std::size_t>(needed));
    for (std::uint64_t i = 0; i < needed; ++i) {
      allocation.clusters.push_back(static_cast<std::uint32_t>(first_cluster + i));
    }
    return allocation;
  }
  auto chain = follow_fat_chain(source, boot, volume_offset, first_cluster, needed, claimed);
  if (!chain) return std::unexpected(chain.error());
  if (chain->clusters.size() < needed) {
    allocation.gap = fmt::format("{}, {} needed", chain->describe(first_cluster), needed);
  }
  allocation.clusters = std::move(chain->clusters);
  return allocation;
}

std::expected<Allocation, ExFatError> deleted_entry_clusters(const core::BlockSource& source,
                                                             const ExFatBootSector& boot, std::uint64_t volume_offset,
                                                             std::uint32_t first_cluster, std::uint64_t needed,
                                                             bool no_fat_chain, const AllocationBitmap& bitmap,
                                                             const ClusterSet* claimed) {
  if (needed == 0) return Allocation{};
  if (!boot.is_valid_cluster(first_cluster)) {
    return std::unexpected(ExFatError{exfat_errors::InvalidCluster{first_cluster, "the first cluster of the data"}});
  }
  const FreeClusters clusters(bitmap, claimed);
  if (no_fat_chain) {
    if (auto run = check_run(boot, first_cluster, needed); !run) return std::unexpected(run.error());
    return deleted_run(first_cluster, needed, clusters);
  }
  // One cluster more than needed, to see the end mark after the last.
  auto chain = follow_fat_chain(source, boot, volume_offset, first_cluster, needed + 1, claimed);
  if (!chain) return std::unexpected(chain.error());
  const bool intact =
      chain->clusters.size() == needed && chain->end == ChainEnd::EndOfChain && chain->stop_value == kEndOfChainMark &&
      std::all_of(chain->clusters.begin(), chain->clusters.end(), [&](std::uint32_t c) { return clusters.free(c); });
  if (intact) return Allocation{std::move(chain->clusters), {}};
  const auto available = heap_bytes_available(source, boot, volume_offset);
  if (!available) return std::unexpected(available.error());
  return free_clusters_from(boot, *available / boot.cluster_size(), first_cluster, needed, clusters);
}

}  // namespace detail

namespace {

// The entry's clusters for its data length, after the length is checked
// against what the source holds; a deleted entry's judged by the bitmap.
std::expected<detail::Allocation, ExFatError> data_allocation(const core::BlockSource& source,
                                                              const ExFatBootSector& boot, std::uint64_t volume_offset,
                                                              std::uint32_t first_cluster, std::uint64_t data_length,
                                                              bool no_fat_chain, EntryState state) {
  // The source cannot back more than this, so nothing larger is allocated.
  if (auto fits = detail::check_data_length(source, boot, volume_offset, data_length); !fits) {
    return std::unexpected(fits.error());
  }
  const std::uint64_t needed = detail::clusters_for(boot, data_length);
  if (state == EntryState::Live) {
    return detail::entry_clusters(source, boot, volume_offset, first_cluster, needed, no_fat_chain);
  }
  const auto bitmap = detail::AllocationBitmap::read(source, boot, volume_offset);
  return detail::deleted_entry_clusters(source, boot, volume_offset, first_cluster, needed, no_fat_chain, bitmap);
}

// Adds [offset, offset + length) to the missing ranges, joined to the last
// one when they meet.
void note_missing(std::vector<ByteRange>& missing, std::uint64_t offset, std::uint64_t length) {
  if (!missing.empty() && missing.back().offset + missing.back().length == offset) {
    missing.back().length += length;
    return;
  }
  missing.push_back({offset, length});
}

}  // namespace

std::expected<EntryData, ExFatError> read_entry_data(const core::BlockSource& source, const ExFatBootSector& boot,
                                                     std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                     std::uint64_t data_length, bool no_fat_chain, EntryState state) {
  EntryData data;
  if (data_length == 0) return data;
  auto allocation = data_allocation(source, boot, volume_offset, first_cluster, data_length, no_fat_chain, state);
  if (!allocation) return std::unexpected(allocation.error());

  // The data length fits in the source, and hence in memory's address range.
  const auto length = static_cast<std::size_t>(data_length);
  data.bytes.reserve(length);
  const std::uint64_t cluster_size = boot.cluster_size();
  for (const std::uint32_t c : allocation->clusters) {
    // At most the cluster size (2^25), so it fits the machine word.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(cluster_size, length - data.bytes.size()));
    if (c == detail::kLostCluster) {
      note_missing(data.missing, data.bytes.size(), n);
      data.bytes.resize(data.bytes.size() + n, 0);
      continue;
    }
    if (auto piece = detail::append_cluster(source, boot, volume_offset, c, n, data.bytes); !piece) {
      return std::unexpected(piece.error());
    }
  }
  if (data.bytes.size() < length) {
    // The allocation stops short: the rest stays zeros and is named missing.
    note_missing(data.missing, data.bytes.size(), length - data.bytes.size());
    data.bytes.resize(length, 0);
  }
  if (!data.missing.empty()) data.gap = std::move(allocation->gap);
  return data;
}

namespace {

// Delivers `length` bytes of the source from `from` into the sink: what the
// sink takes to copy by itself, then the rest read block by block, zeros
// where a read comes back short; `cluster` names the piece in a read error.
std::expected<void, ExFatError> deliver_stretch(const core::BlockSource& source, std::uint64_t from,
                                                std::uint64_t length, std::uint64_t file_at, std::uint32_t first,
                                                std::uint64_t cluster_size, core::DataSink& sink) {
  std::uint64_t done = 0;
  if (from <= source.size() && length <= source.size() - from) {
    const auto taken = sink.copy_from(source, from, length);
    if (!taken) return std::unexpected(ExFatError{exfat_errors::OutputStopped{}});
    done = std::min(*taken, length);
  }
  while (done < length) {
    const auto block = sink.block();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    const std::uint64_t at = from + done;
    // Named by the cluster the piece starts in, as a cluster-by-cluster read would name it.
    const auto cluster = static_cast<std::uint32_t>(first + done / cluster_size);
    if (const auto range = core::check_read_range(at, n, source.size()); !range) {
      return std::unexpected(ExFatError{exfat_errors::Read{range.error(), fmt::format("cluster {}", cluster)}});
    }
    std::size_t got = 0;
    while (got < n) {
      const auto read = source.read_at(at + got, block.subspan(got, n - got));
      if (!read) {
        return std::unexpected(ExFatError{exfat_errors::Read{read.error(), fmt::format("cluster {}", cluster)}});
      }
      if (read->bytes_read == 0) break;
      got += std::min(read->bytes_read, n - got);
    }
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.begin() + static_cast<std::ptrdiff_t>(n),
              std::uint8_t{0});
    sink.read_from(file_at + done, at, n);
    if (!sink.put(n)) return std::unexpected(ExFatError{exfat_errors::OutputStopped{}});
    done += n;
  }
  return {};
}

}  // namespace

namespace {

// A live entry's data streamed without a cluster list: a contiguous run is one
// stretch, and a FAT chain is measured first (in constant memory, loops
// included) and then followed again as its stretches are delivered.
std::expected<EntryGaps, ExFatError> stream_live_data(const core::BlockSource& source, const ExFatBootSector& boot,
                                                      std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                      std::uint64_t data_length, bool no_fat_chain,
                                                      core::DataSink& sink) {
  EntryGaps gaps;
  if (auto fits = detail::check_data_length(source, boot, volume_offset, data_length); !fits) {
    return std::unexpected(fits.error());
  }
  const std::uint64_t needed = detail::clusters_for(boot, data_length);
  if (!boot.is_valid_cluster(first_cluster)) {
    return std::unexpected(ExFatError{exfat_errors::InvalidCluster{first_cluster, "the first cluster of the data"}});
  }
  if (no_fat_chain) {
    if (auto run = detail::check_run(boot, first_cluster, needed); !run) return std::unexpected(run.error());
  }
  const std::uint64_t cluster_size = boot.cluster_size();
  std::uint64_t file_at = 0;
  const auto deliver = [&](std::uint32_t first, std::uint64_t count) -> std::expected<void, ExFatError> {
    if (file_at >= data_length) return {};
    const std::uint64_t stretch = std::min<std::uint64_t>(count * cluster_size, data_length - file_at);
    const auto at = boot.cluster_offset(volume_offset, first);
    if (!at) return std::unexpected(at.error());
    if (auto done = deliver_stretch(source, *at, stretch, file_at, first, cluster_size, sink); !done) return done;
    file_at += stretch;
    return {};
  };
  std::string gap;
  if (no_fat_chain) {
    if (auto done = deliver(first_cluster, needed); !done) return std::unexpected(done.error());
  } else {
    const auto shape = detail::stream_fat_chain(source, boot, volume_offset, first_cluster, needed, deliver);
    if (!shape) return std::unexpected(shape.error());
    if (shape->length < needed) gap = fmt::format("{}, {} needed", shape->describe(first_cluster), needed);
  }
  if (file_at < data_length) {
    // The chain stops short: the rest is zeros and is named missing.
    note_missing(gaps.missing, file_at, data_length - file_at);
    if (!sink.zeros(data_length - file_at)) return std::unexpected(ExFatError{exfat_errors::OutputStopped{}});
  }
  if (!gaps.missing.empty()) gaps.gap = std::move(gap);
  return gaps;
}

}  // namespace

std::expected<EntryGaps, ExFatError> read_entry_data_to(const core::BlockSource& source, const ExFatBootSector& boot,
                                                        std::uint64_t volume_offset, std::uint32_t first_cluster,
                                                        std::uint64_t data_length, bool no_fat_chain,
                                                        core::DataSink& sink, EntryState state) {
  EntryGaps gaps;
  if (data_length == 0) return gaps;
  if (state == EntryState::Live) {
    return stream_live_data(source, boot, volume_offset, first_cluster, data_length, no_fat_chain, sink);
  }
  auto allocation = data_allocation(source, boot, volume_offset, first_cluster, data_length, no_fat_chain, state);
  if (!allocation) return std::unexpected(allocation.error());

  const std::uint64_t cluster_size = boot.cluster_size();
  const auto& clusters = allocation->clusters;
  std::uint64_t file_at = 0;
  for (std::size_t i = 0; i < clusters.size() && file_at < data_length;) {
    // Neighbouring clusters are one stretch of the source; lost ones one
    // stretch of zeros.
    const bool lost = clusters[i] == detail::kLostCluster;
    std::size_t j = i + 1;
    while (j < clusters.size() && (lost ? clusters[j] == detail::kLostCluster
                                        : clusters[j] != detail::kLostCluster && clusters[j] == clusters[j - 1] + 1)) {
      ++j;
    }
    const std::uint64_t stretch = std::min<std::uint64_t>((j - i) * cluster_size, data_length - file_at);
    if (lost) {
      note_missing(gaps.missing, file_at, stretch);
      if (!sink.zeros(stretch)) return std::unexpected(ExFatError{exfat_errors::OutputStopped{}});
    } else {
      const auto at = boot.cluster_offset(volume_offset, clusters[i]);
      if (!at) return std::unexpected(at.error());
      if (auto done = deliver_stretch(source, *at, stretch, file_at, clusters[i], cluster_size, sink); !done) {
        return std::unexpected(done.error());
      }
    }
    file_at += stretch;
    i = j;
  }
  if (file_at < data_length) {
    // The allocation stops short: the rest is zeros and is named missing.
    note_missing(gaps.missing, file_at, data_length - file_at);
    if (!sink.zeros(data_length - file_at)) return std::unexpected(ExFatError{exfat_errors::OutputStopped{}});
  }
  if (!gaps.missing.empty()) gaps.gap = std::move(allocation->gap);
  return gaps;
}

std::expected<std::optional<ExFatEntry>, ExFatError> read_entry_set_at(const core::BlockSource& source,
                                                                       const ExFatBootSector& boot,
                                                                       std::uint64_t volume_offset,
                                                                       std::uint64_t entry_offset) {
  constexpr std::uint64_t kSlot = 32;
  // A set has at most 1 + 255 slots.
  constexpr std::size_t kMaxSetBytes = 256 * kSlot;
  const auto heap = boot.cluster_heap_start(volume_offset);
  if (!heap) return std::unexpected(heap.error());
  const std::uint64_t cluster_size = boot.cluster_size();
  if (entry_offset < *heap || (entry_offset - *heap) % kSlot != 0) return std::nullopt;
  const std::uint64_t cluster = (entry_offset - *heap) / cluster_size + 2;
  if (!boot.is_valid_cluster(cluster)) return std::nullopt;
  const std::uint64_t cluster_end = *heap + (cluster - 2) * cluster_size + cluster_size;
  if (entry_offset >= source.size()) return std::nullopt;
  // The set's slots within its cluster and the source.
  const std::uint64_t room = std::min({cluster_end, source.size()}) - entry_offset;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(room, kMaxSetBytes)), 0);
  const auto read = source.read_at(entry_offset, bytes);
  if (!read) return std::unexpected(ExFatError{exfat_errors::Read{read.error(), fmt::format("cluster {}", cluster)}});
  if (bytes.size() < 2 * kSlot || (bytes[0] != 0x85 && bytes[0] != 0x05)) return std::nullopt;
  const std::size_t set_bytes = (std::size_t{1} + bytes[1]) * kSlot;
  // A set that continues past its cluster goes on in the directory's next
  // cluster, wherever that is.
  if (set_bytes > bytes.size()) return std::nullopt;
  bytes.resize(set_bytes);
  auto entries = parse_directory_entries(bytes, entry_offset);
  if (entries.empty() || entries.front().entry_offset != entry_offset) return std::nullopt;
  return std::move(entries.front());
}

}  // namespace data_recovery::fs_exfat
