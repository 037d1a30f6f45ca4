#pragma once
// Maps MFT records into tree entries: one entry per file record that carries a
// $FILE_NAME (in itself or in one of its extension records), identified by its
// position in the MFT and named by its best name, and one more per named data
// stream. Extension records are parts of their base record's file, never
// entries of their own.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

namespace data_recovery::vfs {

// Stream entries carry ids record_number + k × 2^48 (k = 1, 2, … per named stream),
// which are not record numbers.
inline constexpr std::uint64_t kNtfsStreamIdStep = std::uint64_t{1} << 48;

// Collects the entries of records handed over one at a time, in any order.
// A record without an attribute list costs nothing beyond its entries; what a
// file's attribute list spreads over extension records is joined in finish().
class NtfsEntryMapper {
 public:
  // Room for the entries of `records` records, one each as most records give:
  // a whole MFT's entries then never grow a second copy beside the first.
  void reserve(std::size_t records) { entries_.reserve(records); }
  // Maps the record at MFT position `number`. Never fails.
  void add(std::uint64_t number, const fs_ntfs::MftRecord& record);
  // The entries of every record added, each file's own entries in record
  // order, then those joined from extension records. Leaves the mapper empty.
  [[nodiscard]] std::vector<VfsEntry> finish();

 private:
  // The parts of an extension record that belong to its base record's file.
  struct Extension {
    std::uint16_t base_sequence = 0;
    std::vector<fs_ntfs::FileNameAttribute> names;
    std::vector<fs_ntfs::DataStreamInfo> named_streams;  // starting attributes only
    std::optional<std::uint64_t> data_size;              // when it starts the unnamed stream
  };
  // A base record with an attribute list: either its entry was made (at
  // `entry_index`, with `named_streams` stream entries of its own), or it had
  // no name of its own and waits for one from its extensions.
  struct ListedBase {
    std::uint16_t sequence = 0;
    std::optional<std::size_t> entry_index;
    std::uint64_t named_streams = 0;
    VfsEntry pending;  // the entry without name, parent and size, when it waits
    bool directory = false;
    std::vector<fs_ntfs::DataStreamInfo> own_named_streams;  // when it waits
    std::optional<std::uint64_t> own_data_size;              // when the base starts its unnamed stream itself
  };
  // What a base record's number says about the file now there, for the names
  // that point at it as their parent.
  struct RecordState {
    std::uint16_t sequence = 0;
    bool seen = false;
    bool in_use = false;
  };
  // A deleted entry and the sequence number its name gives its parent.
  struct ParentCheck {
    std::size_t entry_index = 0;
    std::uint16_t parent_sequence = 0;
  };
  static constexpr std::uint64_t kMaxNotedRecord = std::uint64_t{1} << 32;

  void note_record(std::uint64_t number, const fs_ntfs::MftRecord& record);
  // True when the record `parent` holds another file than the one a name
  // with `expected_sequence` in its parent reference was written under.
  [[nodiscard]] bool parent_reused(std::uint64_t parent, std::uint16_t expected_sequence) const;
  // The extension records that still belong to base record `number`.
  [[nodiscard]] std::vector<const Extension*> extensions_of(std::uint64_t number, std::uint16_t sequence) const;
  // Completes a base record's entry from its extensions `parts`.
  void join_base(ListedBase& base, const std::vector<const Extension*>& parts);
  void join_extensions();
  void detach_reused_parents();

  std::vector<VfsEntry> entries_;
  std::map<std::uint64_t, ListedBase> listed_;
  std::multimap<std::uint64_t, Extension> extensions_;  // by base record number
  std::vector<RecordState> records_;                    // by record number
  std::vector<ParentCheck> parent_checks_;
};

// Maps the records, record i of the list being MFT record i. Never fails.
[[nodiscard]] std::vector<VfsEntry> entries_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records);

// Builds the tree of entries_from_ntfs_records. Never fails.
[[nodiscard]] VfsTree tree_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records);

}  // namespace data_recovery::vfs
