#include "allocation_bitmap.hpp"

#include <algorithm>
#include <optional>

#include "cluster_reader.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"

namespace data_recovery::fs_exfat::detail {

namespace {

constexpr std::uint8_t kEndOfDirectory = 0x00;
constexpr std::uint8_t kBitmapEntry = 0x81;
// BitmapFlags bit 0 names the bitmap of the second FAT (TexFAT volumes carry
// two); the first FAT's bitmap is the one kept current.
constexpr std::uint8_t kSecondBitmapFlag = 0x01;

struct BitmapPlace {
  std::uint32_t first_cluster = 0;
  std::uint64_t length = 0;
};

// The bitmap's entry among the root directory's slots, looked for up to the
// end of the directory.
std::optional<BitmapPlace> find_bitmap(const core::BlockSource& source, const ExFatBootSector& boot,
                                       std::uint64_t volume_offset) {
  const auto available = heap_bytes_available(source, boot, volume_offset);
  if (!available) return std::nullopt;
  const auto chain = follow_fat_chain(source, boot, volume_offset, boot.root_directory_cluster,
                                      *available / boot.cluster_size(), nullptr);
  if (!chain) return std::nullopt;
  std::vector<std::uint8_t> cluster;
  for (const std::uint32_t c : chain->clusters) {
    cluster.clear();
    const auto piece =
        append_cluster(source, boot, volume_offset, c, static_cast<std::size_t>(boot.cluster_size()), cluster);
    if (!piece || piece->bytes_read == 0) return std::nullopt;
    const core::ByteView view(cluster);
    for (std::size_t at = 0; at + kDirectorySlotSize <= cluster.size(); at += kDirectorySlotSize) {
      const std::uint8_t type = view.u8(at).value_or(kEndOfDirectory);
      if (type == kEndOfDirectory) return std::nullopt;
      if (type != kBitmapEntry || (view.u8(at + 1).value_or(0) & kSecondBitmapFlag) != 0) continue;
      const auto first = view.u32(at + 20);
      const auto length = view.u64(at + 24);
      if (!first || !length) return std::nullopt;
      return BitmapPlace{*first, *length};
    }
  }
  return std::nullopt;
}

}  // namespace

AllocationBitmap AllocationBitmap::read(const core::BlockSource& source, const ExFatBootSector& boot,
                                        std::uint64_t volume_offset) {
  AllocationBitmap bitmap(source, boot, volume_offset);
  const auto place = find_bitmap(source, boot, volume_offset);
  if (!place) return bitmap;
  // One bit per cluster of the heap: a longer declared length holds nothing
  // more, and the source bounds what can be read.
  const std::uint64_t wanted = std::min(place->length, (std::uint64_t{boot.cluster_count} + 7) / 8);
  if (wanted == 0 || !check_data_length(source, boot, volume_offset, wanted)) return bitmap;
  auto allocation = entry_clusters(source, boot, volume_offset, place->first_cluster, clusters_for(boot, wanted),
                                   /*no_fat_chain=*/false);
  if (!allocation) return bitmap;
  bitmap.clusters_ = std::move(allocation->clusters);
  bitmap.length_ = std::min(wanted, bitmap.clusters_.size() * boot.cluster_size());
  return bitmap;
}

bool AllocationBitmap::in_use(std::uint64_t cluster) const {
  if (cluster < 2) return false;
  const std::uint64_t bit = cluster - 2;
  const std::uint64_t byte = bit / 8;
  if (byte >= length_) return false;
  // Below length_, which the bitmap's clusters hold, so the index is theirs.
  const auto index = static_cast<std::size_t>(byte / boot_.cluster_size());
  const auto& bits = piece(index);
  const auto at = static_cast<std::size_t>(byte % boot_.cluster_size());
  return at < bits.size() && ((bits[at] >> (bit % 8)) & 1U) != 0;
}

const std::vector<std::uint8_t>& AllocationBitmap::piece(std::size_t index) const {
  const auto found = pieces_.find(index);
  if (found != pieces_.end()) return found->second;
  auto& bits = pieces_[index];
  const std::uint64_t start = index * boot_.cluster_size();
  // At most the cluster size (2^25), so it fits the machine word.
  const auto n = static_cast<std::size_t>(std::min(boot_.cluster_size(), length_ - start));
  // What cannot be read stays empty: free, as past the bitmap's end.
  if (!append_cluster(*source_, boot_, volume_offset_, clusters_[index], n, bits)) bits.clear();
  return bits;
}

}  // namespace data_recovery::fs_exfat::detail
