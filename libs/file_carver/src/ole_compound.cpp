// OLE compound-file sizing from the header of the Compound File Binary format
// ([MS-CFB] 2.2): sector shift at 30, FAT sector count at 44, first directory
// sector at 48, first mini-FAT sector at 60, first DIFAT sector at 68, DIFAT
// sector count at 72 and the first 109 DIFAT entries at 76, little-endian.
// Sector k lies 512 + k * sector_size bytes after the file's start.

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/file_carver/carver.hpp"

namespace data_recovery::file_carver {

namespace {

constexpr std::uint8_t kOleSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr std::size_t kHeaderSize = 512;
constexpr std::size_t kHeaderDifatEntries = 109;

// Sector numbers above these are markers, not sectors.
constexpr std::uint32_t kMaxRegularSector = 0xFFFFFFFD;  // 0xFFFFFFFE ends a chain, 0xFFFFFFFF is free
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kFirstMarker = 0xFFFFFFFA;  // 0xFFFFFFFA..0xFFFFFFFF are markers in FAT entries

// The sectors after the header never count beyond this many bytes, so the
// largest carved compound file is 31,457,280 bytes (30 MiB) with its header.
constexpr std::uint64_t kMaxSectorBytes = 31'456'768;

// The largest sector, 2^12 bytes.
constexpr std::size_t kMaxSectorSize = 4096;

class CompoundFile {
 public:
  CompoundFile(const core::BlockSource& source, std::uint64_t start, std::uint32_t sector_size)
      : source_(source), start_(start), sector_size_(sector_size) {}

  // Reads sector `k` whole into the shared buffer; false when the read fails.
  bool read_sector(std::uint32_t k) {
    const auto at = core::checked_mul_add(k, sector_size_, start_);
    if (!at) return false;
    const auto offset = core::checked_add<std::uint64_t>(*at, kHeaderSize);
    if (!offset) return false;
    const std::span<std::uint8_t> bytes(buffer_.data(), sector_size_);
    std::fill(bytes.begin(), bytes.end(), 0);
    return source_.read_at(*offset, bytes).has_value();
  }
  [[nodiscard]] core::ByteView sector() const {
    return core::ByteView(std::span<const std::uint8_t>(buffer_.data(), sector_size_));
  }
  [[nodiscard]] std::uint32_t entries_per_sector() const { return sector_size_ / 4; }

 private:
  const core::BlockSource& source_;
  std::uint64_t start_;
  std::uint32_t sector_size_;
  // Held in place rather than allocated: a run of headers sizes one candidate
  // every 512 bytes.
  std::array<std::uint8_t, kMaxSectorSize> buffer_{};
};

// What one FAT sector adds to the highest sector in use: the highest entry
// index that is not free, and the highest value below the markers.
struct FatSectorSummary {
  std::optional<std::uint32_t> last_used_index;
  std::optional<std::uint32_t> largest_value;
};

// What one FAT sector of `per_sector` entries adds. The entries' bytes are
// taken from the view once, checked as a whole, and read without a branch per
// entry: a run of headers sizes a candidate every 512 bytes, and its FAT
// sectors are headers too, full of values of every kind.
FatSectorSummary summarise(const core::ByteView& sector, std::uint32_t per_sector) {
  FatSectorSummary summary;
  const auto words = sector.sub(0, std::size_t{per_sector} * 4);
  if (!words) return summary;
  const std::uint8_t* b = words->bytes().data();
  std::uint32_t last_used = 0;
  std::uint32_t largest = 0;
  bool any_used = false;
  bool any_value = false;
  for (std::uint32_t j = 0; j < per_sector; ++j) {
    const std::uint8_t* w = b + std::size_t{j} * 4;
    const std::uint32_t value = static_cast<std::uint32_t>(w[0]) | (static_cast<std::uint32_t>(w[1]) << 8) |
                                (static_cast<std::uint32_t>(w[2]) << 16) | (static_cast<std::uint32_t>(w[3]) << 24);
    const bool used = value != kFreeSector;
    const bool regular = value < kFirstMarker;
    last_used = used ? j : last_used;
    any_used = any_used || used;
    largest = regular && value > largest ? value : largest;
    any_value = any_value || regular;
  }
  if (any_used) summary.last_used_index = last_used;
  if (any_value) summary.largest_value = largest;
  return summary;
}

// The FAT sectors summed up so far, by sector number. Most files list a
// handful, which are kept in place; only more than that go into a map.
class SummaryCache {
 public:
  [[nodiscard]] const FatSectorSummary* find(std::uint32_t k) const {
    for (std::size_t i = 0; i < few_count_; ++i) {
      if (few_[i].first == k) return &few_[i].second;
    }
    if (const auto it = many_.find(k); it != many_.end()) return &it->second;
    return nullptr;
  }
  const FatSectorSummary& add(std::uint32_t k, const FatSectorSummary& summary) {
    if (few_count_ < few_.size()) {
      few_[few_count_] = {k, summary};
      return few_[few_count_++].second;
    }
    return many_.emplace(k, summary).first->second;
  }

 private:
  std::array<std::pair<std::uint32_t, FatSectorSummary>, 8> few_{};
  std::size_t few_count_ = 0;
  std::unordered_map<std::uint32_t, FatSectorSummary> many_;
};

}  // namespace

std::optional<std::uint64_t> ole_size(const core::BlockSource& source, std::uint64_t start) {
  std::array<std::uint8_t, kHeaderSize> header{};
  if (!source.read_at(start, header)) return std::nullopt;
  const core::ByteView head(header);
  if (!head.starts_with_at(0, std::span<const std::uint8_t>(kOleSignature))) return std::nullopt;

  const core::FixedBytes<kHeaderSize> fields(header);
  const std::uint16_t shift = fields.u16<30>();
  if (shift < 9 || shift > 12) return std::nullopt;
  const std::uint32_t sector_size = 1U << shift;
  const std::uint32_t fat_sector_count = fields.u32<44>();
  const std::uint32_t first_directory = fields.u32<48>();
  const std::uint32_t first_mini_fat = fields.u32<60>();
  const std::uint32_t first_difat = fields.u32<68>();
  const std::uint32_t difat_sector_count = fields.u32<72>();
  CompoundFile difat_file(source, start, sector_size);
  CompoundFile fat_file(source, start, sector_size);
  const std::uint32_t per_sector = difat_file.entries_per_sector();

  // Once (last + 1) sectors reach this count the size is at its cap and no
  // further sector can change it, so the walks may stop there.
  const std::uint64_t capped_last = (kMaxSectorBytes + sector_size - 1) / sector_size - 1;
  std::uint64_t last = 0;
  if (first_directory < kFirstMarker) last = std::max<std::uint64_t>(last, first_directory);
  if (first_mini_fat < kFirstMarker) last = std::max<std::uint64_t>(last, first_mini_fat);

  // The FAT sector list is the header's entries, then those of the DIFAT chain;
  // only its first `fat_sector_count` entries are used. Each is taken as it
  // comes instead of being gathered first: the list may name far more sectors
  // than it is worth holding, and the result is a maximum, which no order changes.
  // A FAT sector listed more than once is read once; its entries describe
  // different sectors at each place in the list, which only its highest used
  // index decides. Unreadable sectors are not remembered (their reads fail on
  // the range check without touching the source).
  SummaryCache summaries;
  std::uint64_t index = 0;  // v, the place in the FAT sector list
  const auto take = [&](std::uint32_t k) {
    if (k > kMaxRegularSector) return true;       // dropped from the list
    if (index >= fat_sector_count) return false;  // beyond the used part: the list is done
    const std::uint64_t v = index++;
    last = std::max<std::uint64_t>(last, k);
    const FatSectorSummary* known = summaries.find(k);
    if (known == nullptr) {
      if (!fat_file.read_sector(k)) return true;
      known = &summaries.add(k, summarise(fat_file.sector(), per_sector));
    }
    if (known->last_used_index) last = std::max(last, v * per_sector + *known->last_used_index);
    if (known->largest_value) last = std::max<std::uint64_t>(last, *known->largest_value);
    return last < capped_last;
  };

  bool going = true;
  for (const std::uint32_t k : fields.le_array<std::uint32_t, 76, kHeaderDifatEntries>()) {
    if (!going) break;
    going = take(k);
  }

  const bool has_difat_chain = first_difat < kEndOfChain && difat_sector_count != 0;
  if (has_difat_chain) {
    // The chain's own sectors count as used.
    std::unordered_map<std::uint32_t, std::size_t> place;  // sector -> its turn in `order`
    std::vector<std::uint32_t> order;                      // the chain's sectors as visited
    std::vector<std::uint64_t> kept;                       // list entries each of them added
    std::uint32_t current = first_difat;
    std::uint32_t count = 0;
    bool listing = going;
    // Appends the entries of the DIFAT sector in the buffer, all but the link.
    const auto list_entries = [&]() {
      const core::ByteView sector = difat_file.sector();
      for (std::uint32_t j = 0; j + 1 < per_sector && listing; ++j) {
        const auto entry = sector.u32(std::size_t{4} * j);
        if (!entry) break;
        listing = take(*entry);
      }
    };
    bool cycled = false;
    while (true) {
      if (place.contains(current)) {
        cycled = true;
        break;
      }
      place.emplace(current, order.size());
      order.push_back(current);
      last = std::max<std::uint64_t>(last, current);
      if (!difat_file.read_sector(current)) break;
      const std::uint64_t before = index;
      list_entries();
      kept.push_back(index - before);
      const auto link = difat_file.sector().u32(std::size_t{4} * (per_sector - 1));
      if (!link) break;
      current = *link;
      ++count;
      if (current > kMaxRegularSector || count >= difat_sector_count) break;
    }
    // A chain that comes back to a sector it has visited repeats the same
    // sectors until its count runs out, up to four billion turns, each adding
    // the same entries at later places of the list. Each place only raises
    // `last` above what the same entry did at an earlier place, so whole
    // rounds are skipped, keeping at least one full round before the end of
    // the used list; the rest is walked.
    if (cycled && listing) {
      const std::vector<std::uint32_t> cycle(order.begin() + static_cast<std::ptrdiff_t>(place[current]), order.end());
      const std::uint64_t round_turns = cycle.size();
      std::uint64_t round_entries = 0;
      for (std::size_t t = place[current]; t < kept.size(); ++t) round_entries += kept[t];
      std::uint64_t turns = difat_sector_count - count;
      if (round_entries != 0) {
        // Turns are at most 2^32 and a round adds at most 1,023 entries a
        // sector, so these products stay far below 2^64.
        const std::uint64_t rounds = turns / round_turns;
        std::uint64_t tail_entries = 0;
        for (std::uint64_t t = 0; t < turns % round_turns; ++t) tail_entries += kept[place[current] + t];
        const std::uint64_t future = rounds * round_entries + tail_entries;
        const std::uint64_t room = fat_sector_count > index ? fat_sector_count - index : 0;
        const std::uint64_t reach = std::min(future, room);
        if (reach >= 2 * round_entries) {
          const std::uint64_t skipped = (reach - round_entries) / round_entries;
          index += skipped * round_entries;
          turns -= skipped * round_turns;
        }
        for (std::uint64_t t = 0; t < turns && listing; ++t) {
          if (!difat_file.read_sector(cycle[t % round_turns])) break;
          list_entries();
        }
      }
    }
  }

  return std::min<std::uint64_t>((last + 1) * sector_size, kMaxSectorBytes) + kHeaderSize;
}

}  // namespace data_recovery::file_carver
