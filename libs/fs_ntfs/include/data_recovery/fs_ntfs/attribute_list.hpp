#pragma once
// $ATTRIBUTE_LIST: where a file's attributes live when they do not fit in its
// base record, and the unnamed $DATA stream of a file gathered from its base
// record and the extension records the list names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/data_runs.hpp"
#include "data_recovery/fs_ntfs/error.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"

namespace data_recovery::fs_ntfs {

// One entry of an attribute list (offsets from the entry start): type 0x00,
// entry length 0x04, name length 0x06 (UTF-16 units), name offset 0x07,
// lowest VCN 0x08, file reference of the record holding the attribute 0x10,
// attribute id 0x18, name at the name offset.
struct AttributeListEntry {
  std::uint32_t type_code = 0;
  std::uint64_t lowest_vcn = 0;
  std::uint64_t reference = 0;  // record number in the low 48 bits, sequence in the top 16
  std::uint16_t attribute_id = 0;
  std::optional<std::string> name;  // absent when unnamed or when the name does not decode

  [[nodiscard]] std::uint64_t record_number() const { return reference & 0x0000'FFFF'FFFF'FFFFULL; }
  bool operator==(const AttributeListEntry&) const = default;
};

// Decodes the entries of an attribute list's value; the walk stops at the end
// of the bytes or at an entry of length 0. Fails with InvalidAttributeListEntry
// for an entry shorter than its header or running past the end.
[[nodiscard]] std::expected<std::vector<AttributeListEntry>, NtfsError> parse_attribute_list(
    std::span<const std::uint8_t> bytes);

// Reads the record's attribute list, resident or through its runs; nothing when
// the record has none. Fails with the run list's or the read's error.
[[nodiscard]] std::expected<std::optional<std::vector<AttributeListEntry>>, NtfsError> read_attribute_list(
    const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset, const MftRecord& record);

// A range of virtual clusters of a stream.
struct ClusterRange {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
  bool operator==(const ClusterRange&) const = default;
};

// One file's unnamed $DATA stream as its records describe it.
struct DataStream {
  bool present = false;  // false: the file has no unnamed stream (a directory)
  bool resident = false;
  std::vector<std::uint8_t> resident_bytes;
  std::uint16_t flags = 0;  // of the attribute that starts the stream
  std::uint16_t compression_unit = 0;
  std::uint64_t data_size = 0;
  // Every run in VCN order, VCNs counted from the start of the stream. A
  // stretch whose runs could not be found is a sparse run here and is named
  // in `missing`.
  std::vector<DataRun> runs;
  std::vector<ClusterRange> missing;
};

// Looks up MFT record `number`; the extraction gives records it has already
// read, and reads the others.
using MftRecordLookup = std::function<std::expected<MftRecord, NtfsError>(std::uint64_t number)>;

// Gathers the unnamed $DATA stream of the file whose base record `record` is at
// position `number`: from the record alone, or, when it has an attribute list,
// from every record the list names for that stream, in VCN order. An extension
// record that cannot be read, is not an extension of this file, or lacks the
// attribute the list names leaves its clusters missing; so does an attribute
// list that cannot be read (only the base record's own runs are then known).
// Fails with ExtensionRecord when `record` is itself an extension record, and,
// when the attribute that starts the stream (lowest VCN 0) cannot be found,
// with the error that hid it.
[[nodiscard]] std::expected<DataStream, NtfsError> gather_unnamed_data(const core::BlockSource& source,
                                                                       const NtfsBootSector& boot,
                                                                       std::uint64_t volume_offset,
                                                                       const MftRecord& record, std::uint64_t number,
                                                                       const MftRecordLookup& lookup);

// Where the layout of the MFT came from: record 0's runs as the MFT holds it,
// record 0's runs as $MFTMirr holds it (the MFT's own copy could not be read or
// used), or neither, the MFT then being taken as one stretch from its first cluster.
enum class MftLayoutSource : std::uint8_t { Runs, MirrorRuns, Contiguous };

// Where the MFT's records lie: the runs of its own unnamed $DATA, as record 0
// (always at the MFT's first cluster) and the extension records its attribute
// list names give them. Finds a record by its number without reading the
// records before it.
class MftLayout {
 public:
  // Reads record 0 and gathers its stream. When that fails, or the stream is
  // not a plain run list, record 0 is taken from $MFTMirr (which holds records
  // 0 to 3) instead; when that fails too, the MFT is taken as one stretch from
  // its first cluster on. Past the runs, positions are guessed the same way.
  [[nodiscard]] static MftLayout read(const core::BlockSource& source, const NtfsBootSector& boot,
                                      std::uint64_t volume_offset);

  // Reads record `number` through the runs, in pieces when it straddles two
  // of them. Fails as read_mft_record does; the place named is where the
  // record starts.
  [[nodiscard]] std::expected<MftRecord, NtfsError> read_record(const core::BlockSource& source,
                                                                std::uint64_t number) const;

  // Walks records 0 .. count-1 in order through the runs, reading the records
  // that lie back to back within one run in batches, as for_each_mft_record
  // does over one stretch (same visitor, progress and damage handling). On the
  // contiguous layout this is for_each_mft_record itself, with its checks.
  // Over the runs a record that cannot be read (past the source's end
  // included) is damage for `on_damage` like a record that does not parse;
  // without `on_damage` it ends the walk with its error.
  [[nodiscard]] std::expected<void, NtfsError> for_each_record(const core::BlockSource& source, std::size_t count,
                                                               const MftRecordVisitor& visit,
                                                               const MftProgress& progress = {},
                                                               const MftDamageSink& on_damage = {}) const;

  // True when the runs of record 0 are followed.
  [[nodiscard]] bool follows_runs() const { return !runs_.empty(); }
  [[nodiscard]] MftLayoutSource source() const { return source_; }
  // The records the MFT holds (its data size over the record size); nothing on
  // the contiguous layout, where the MFT's size is not known.
  [[nodiscard]] std::optional<std::uint64_t> record_count() const;

 private:
  // The records from `number` on that lie back to back in one run, and where
  // the first of them starts; no records when `number` straddles two runs or
  // lies past them.
  struct Stretch {
    std::uint64_t offset = 0;
    std::uint64_t records = 0;
  };
  [[nodiscard]] Stretch stretch_at(std::uint64_t number) const;
  // Takes record 0's stream as the layout when it is a plain run list.
  bool adopt(const core::BlockSource& source, const MftRecord& zero, const MftRecordLookup& lookup);

  NtfsBootSector boot_;
  std::uint64_t volume_offset_ = 0;
  MftLayoutSource source_ = MftLayoutSource::Contiguous;
  std::vector<DataRun> runs_;       // in VCN order; empty when the MFT is read as one stretch
  std::uint64_t stream_bytes_ = 0;  // the bytes the runs hold within the MFT's data size
  std::uint64_t data_size_ = 0;     // the MFT's data size, as record 0 gives it
};

}  // namespace data_recovery::fs_ntfs
