#pragma once
// Maps MFT records into tree entries: one entry per record that carries a
// $FILE_NAME, named by its best name, and one more per named data stream.

#include <cstdint>
#include <span>
#include <vector>

#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::vfs {

// Stream entries carry ids record_number + k × 2^48 (k = 1, 2, … per named stream),
// which are not record numbers.
inline constexpr std::uint64_t kNtfsStreamIdStep = std::uint64_t{1} << 48;

// Appends the entries of one record: its own entry, then one per named data
// stream; nothing for a record without $FILE_NAME. Never fails.
void append_ntfs_record_entries(const fs_ntfs::MftRecord& record, std::vector<VfsEntry>& out);

// Maps the records in list order; a record without $FILE_NAME yields nothing.
// Never fails.
[[nodiscard]] std::vector<VfsEntry> entries_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records);

// Builds the tree of entries_from_ntfs_records. Never fails.
[[nodiscard]] VfsTree tree_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records);

}  // namespace data_recovery::vfs
