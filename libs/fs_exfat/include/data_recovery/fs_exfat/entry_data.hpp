#pragma once
// Reading an entry's data from its first cluster, data length and NoFatChain
// flag (Microsoft's exFAT file system reference, section 7.6 "Stream
// Extension Directory Entry"): a contiguous run of clusters or a FAT chain.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// Whether an entry's set is in use. A deleted entry's clusters may be free
// since, or in use by another entry: they are judged by the allocation bitmap.
enum class EntryState : std::uint8_t { Live, Deleted };

// A range of an entry's data, relative to its start.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct EntryData {
  // Exactly the data length; zeros in the missing ranges.
  std::vector<std::uint8_t> bytes;
  // The ranges the entry's allocation does not reach (a FAT chain that ends
  // early, loops or leaves the heap; a deleted entry's clusters that are in
  // use by another entry now); empty when the data came back whole.
  std::vector<ByteRange> missing;
  // Why bytes are missing, in words; empty when none are.
  std::string gap;

  [[nodiscard]] bool partial() const { return !missing.empty(); }
};

// Reads the entry's data: a contiguous run from the first cluster, or the FAT
// chain followed for as many clusters as the data length needs, each cluster
// at most once. A chain that ends early, leaves the heap or comes back to a
// cluster it already passed gives partial data: the bytes it covers, zeros
// after them, and the missing range. A deleted entry's chain is followed where
// it is still intact; where its driver freed it, the data is taken from the
// free clusters from the first one on, in order (as sleuthkit's icat takes
// it). Its clusters that are in use by another entry now are missing, zeros
// in the data; when its first cluster is, all of it is. Empty for a length of 0. Fails with
// InvalidCluster when the first cluster is outside the heap (nothing can be
// read) or a contiguous run leaves it, with DataLengthTooLarge for a length
// larger than the source holds from the cluster heap on (before anything is
// allocated), and with Read when a read fails. Undelivered bytes of a short
// read are zeros.
[[nodiscard]] std::expected<EntryData, ExFatError> read_entry_data(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t data_length, bool no_fat_chain, EntryState state = EntryState::Live);

// What read_entry_data_to delivered as zeros: the missing ranges and why, as
// in EntryData.
struct EntryGaps {
  std::vector<ByteRange> missing;
  std::string gap;
};

// The same reading, delivered to `sink` block by block instead of held:
// exactly `data_length` bytes, zeros in the missing ranges. Neighbouring
// clusters are read in one piece, each straight into the sink's block, and
// told to read_from(). The checks (DataLengthTooLarge, InvalidCluster, the
// chain's errors) are made before the sink is asked for anything; fails later
// with Read, or with OutputStopped when the sink stops.
[[nodiscard]] std::expected<EntryGaps, ExFatError> read_entry_data_to(
    const core::BlockSource& source, const ExFatBootSector& boot, std::uint64_t volume_offset,
    std::uint32_t first_cluster, std::uint64_t data_length, bool no_fat_chain, core::DataSink& sink,
    EntryState state = EntryState::Live);

// Reads the entry set whose file directory entry lies at `entry_offset` (an
// absolute position, the listing's id) and decodes it as the directory walk
// does. Nothing when no set starts there (the position is outside the cluster
// heap or not on a 32-byte slot, or holds no file entry set with its stream
// extension) or when the set runs past the end of its cluster: the rest of it
// then lies in the directory's next cluster, which only the directory knows.
// Fails with Read when the read fails.
[[nodiscard]] std::expected<std::optional<ExFatEntry>, ExFatError> read_entry_set_at(const core::BlockSource& source,
                                                                                     const ExFatBootSector& boot,
                                                                                     std::uint64_t volume_offset,
                                                                                     std::uint64_t entry_offset);

}  // namespace data_recovery::fs_exfat
