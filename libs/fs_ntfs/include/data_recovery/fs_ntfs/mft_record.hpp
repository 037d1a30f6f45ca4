#pragma once
// MFT file records: the record header, the update-sequence fixups, the attribute
// walk and the decoded values of $STANDARD_INFORMATION, $FILE_NAME and the run
// lists of non-resident $DATA.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/data_runs.hpp"
#include "data_recovery/fs_ntfs/error.hpp"

namespace data_recovery::fs_ntfs {

// Attribute flag bits.
inline constexpr std::uint16_t kAttributeCompressed = 0x0001;
inline constexpr std::uint16_t kAttributeEncrypted = 0x4000;
inline constexpr std::uint16_t kAttributeSparse = 0x8000;

// The attribute kinds by type code; every other code (0xF0 and 0x00 included) is Unknown,
// whose code stays in NtfsAttribute::type_code.
enum class AttributeType : std::uint8_t {
  StandardInformation,  // 0x10
  AttributeList,        // 0x20
  FileName,             // 0x30
  ObjectId,             // 0x40
  SecurityDescriptor,   // 0x50
  VolumeName,           // 0x60
  VolumeInformation,    // 0x70
  Data,                 // 0x80
  IndexRoot,            // 0x90
  IndexAllocation,      // 0xA0
  Bitmap,               // 0xB0
  ReparsePoint,         // 0xC0
  EaInformation,        // 0xD0
  Ea,                   // 0xE0
  LoggedUtilityStream,  // 0x100
  Unknown,
};

// Decodes a type code; never fails.
[[nodiscard]] AttributeType attribute_type_from_code(std::uint32_t code);

// $STANDARD_INFORMATION value: four raw NTFS times (100 ns since 1601), then
// attributes, versions and class id at 0x20..0x2F; owner id 0x30, security id
// 0x34, quota 0x38 and USN 0x40 exist only in longer values.
struct StandardInformation {
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t mft_modified = 0;
  std::uint64_t accessed = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t max_versions = 0;
  std::uint32_t version_number = 0;
  std::uint32_t class_id = 0;
  std::optional<std::uint32_t> owner_id;                // value of at least 52 bytes
  std::optional<std::uint32_t> security_id;             // at least 56 bytes
  std::optional<std::uint64_t> quota_charged;           // at least 64 bytes
  std::optional<std::uint64_t> update_sequence_number;  // at least 72 bytes

  // Parses the value bytes; fails with BufferTooShort below 48 bytes.
  [[nodiscard]] static std::expected<StandardInformation, NtfsError> parse(std::span<const std::uint8_t> value);
  bool operator==(const StandardInformation&) const = default;
};

enum class FileNamespaceKind : std::uint8_t { Posix, Win32, Dos, Win32AndDos, Unknown };

// The namespace byte of a $FILE_NAME: 0 Posix, 1 Win32, 2 Dos, 3 Win32AndDos,
// anything else Unknown (the byte is kept in `raw`).
struct FileNamespace {
  FileNamespaceKind kind = FileNamespaceKind::Unknown;
  std::uint8_t raw = 0;
  [[nodiscard]] static FileNamespace from_byte(std::uint8_t raw);
  bool operator==(const FileNamespace&) const = default;
};

// $FILE_NAME value: parent reference 0x00, four times 0x08..0x27, allocated size
// 0x28, real size 0x30, attributes 0x38, reparse value 0x3C, name length (UTF-16
// units) 0x40, namespace 0x41, name 0x42.
struct FileNameAttribute {
  std::string name;
  std::uint64_t parent_reference = 0;
  std::uint64_t parent_record_number = 0;    // low 48 bits of the reference
  std::uint16_t parent_sequence_number = 0;  // top 16 bits of the reference
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t mft_modified = 0;
  std::uint64_t accessed = 0;
  std::uint64_t allocated_size = 0;
  std::uint64_t real_size = 0;
  std::uint32_t file_attributes = 0;
  std::uint32_t reparse_value = 0;
  FileNamespace file_namespace;

  // Parses the value bytes; fails with BufferTooShort (below 66 bytes, or a name
  // that leaves the value) or InvalidUtf16Name.
  [[nodiscard]] static std::expected<FileNameAttribute, NtfsError> parse(std::span<const std::uint8_t> value);
  bool operator==(const FileNameAttribute&) const = default;
};

namespace attribute_forms {
struct Resident {
  std::uint32_t value_length = 0;
  std::uint16_t value_offset = 0;
  std::uint8_t resident_flags = 0;
  bool operator==(const Resident&) const = default;
};
struct NonResident {
  std::uint64_t lowest_vcn = 0;
  std::uint64_t highest_vcn = 0;
  std::uint16_t mapping_pairs_offset = 0;
  std::uint16_t compression_unit = 0;  // log2 of clusters per compression unit; 0 when not compressed
  std::uint64_t allocated_size = 0;
  std::uint64_t data_size = 0;
  std::uint64_t initialized_size = 0;
  bool operator==(const NonResident&) const = default;
};
}  // namespace attribute_forms
using AttributeForm = std::variant<attribute_forms::Resident, attribute_forms::NonResident>;

namespace attribute_values {
// The run list of a non-resident $DATA attribute.
struct DataRuns {
  std::vector<DataRun> runs;
  bool operator==(const DataRuns&) const = default;
};
// A copy of the value of any other resident attribute (resident $DATA included).
struct Resident {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Resident&) const = default;
};
// Any other non-resident attribute.
struct NonResident {
  bool operator==(const NonResident&) const = default;
};
}  // namespace attribute_values
using AttributeValue = std::variant<StandardInformation, FileNameAttribute, attribute_values::DataRuns,
                                    attribute_values::Resident, attribute_values::NonResident>;

// Attribute header (offsets from the attribute start): type 0x00, length 0x04,
// non-resident flag 0x08, name length 0x09, name offset 0x0A, flags 0x0C, id 0x0E;
// resident: value length 0x10, value offset 0x14, resident flags 0x16;
// non-resident: VCNs 0x10/0x18, mapping pairs offset 0x20, compression unit
// 0x22, allocated 0x28, data 0x30 and initialized 0x38 sizes.
struct NtfsAttribute {
  std::uint32_t type_code = 0;
  AttributeType attribute_type = AttributeType::Unknown;
  std::uint32_t length = 0;
  bool non_resident = false;
  std::uint8_t name_length = 0;
  std::uint16_t name_offset = 0;
  std::uint16_t flags = 0;
  std::uint16_t attribute_id = 0;
  std::size_t offset = 0;           // where the attribute starts in the record
  std::optional<std::string> name;  // absent when unnamed or when the name does not decode
  AttributeForm form;
  AttributeValue value;
  bool operator==(const NtfsAttribute&) const = default;
};

// FILE record header (offsets from the record start): signature 0x00, USA offset
// 0x04, USA count 0x06, LSN 0x08, sequence 0x10, hard links 0x12, first attribute
// 0x14, flags 0x16 (bit 0 in use, bit 1 directory), bytes in use 0x18, bytes
// allocated 0x1C, base record 0x20, next attribute id 0x28, record number 0x2C.
struct MftRecord {
  std::vector<std::uint8_t> bytes;  // the whole record after fixups
  std::array<std::uint8_t, 4> signature{};
  std::uint16_t update_sequence_offset = 0;
  std::uint16_t update_sequence_count = 0;
  std::uint64_t log_sequence_number = 0;
  std::uint16_t sequence_number = 0;
  std::uint16_t hard_link_count = 0;
  std::uint16_t first_attribute_offset = 0;
  std::uint16_t flags = 0;
  bool in_use = false;
  bool is_directory = false;
  std::uint32_t bytes_in_use = 0;
  std::uint32_t bytes_allocated = 0;
  std::uint64_t base_record_reference = 0;
  std::uint16_t next_attribute_id = 0;
  // The number the record carries in its header. A record's number is its
  // position in the MFT; this field only cross-checks it (see
  // record_number_disagrees).
  std::uint32_t record_number = 0;
  std::vector<NtfsAttribute> attributes;  // in on-disk order

  // True for an extension record, which holds attributes of the base record
  // it names and is not a file of its own.
  [[nodiscard]] bool is_extension() const { return base_record_reference != 0; }

  // Checks the header, applies the fixups and walks the attributes. `bytes` is
  // one whole record; `bytes_per_sector` is the boot sector's validated value.
  // Fails with BufferTooShort, InvalidFileRecordSize, InvalidMftSignature,
  // InvalidUpdateSequenceArray, FixupMismatch, InvalidAttribute, InvalidDataRun,
  // OffsetOverflow or the error of a $STANDARD_INFORMATION / $FILE_NAME value.
  [[nodiscard]] static std::expected<MftRecord, NtfsError> parse(std::span<const std::uint8_t> bytes,
                                                                 std::uint16_t bytes_per_sector);
  bool operator==(const MftRecord&) const = default;
};

// Reads MFT records 0 .. count-1 in order; all or nothing. Fails with the MFT
// geometry's error, InvalidFileRecordSize for a zero record size, MftBeyondSource
// when the source cannot hold `count` records of that size (checked before
// anything is allocated), Read, or the first record's parse error. `progress`,
// when set, is told the bytes of records read so far and the bytes asked for; it
// changes nothing in the result.
using MftProgress = std::function<void(std::uint64_t bytes_done, std::uint64_t bytes_total)>;
[[nodiscard]] std::expected<std::vector<MftRecord>, NtfsError> read_mft_records(const core::BlockSource& source,
                                                                                const NtfsBootSector& boot,
                                                                                std::uint64_t volume_offset,
                                                                                std::size_t count,
                                                                                const MftProgress& progress = {});

// The same walk with nothing kept: each record, once parsed, is handed to
// `visit` with its position in the MFT and is dropped when `visit` returns (the
// visitor may move from it). Same checks, reads, errors and progress as
// read_mft_records; on an error the records visited so far have been visited
// and the rest are not read.
//
// With `on_damage` set, a record that cannot be read or parsed does not end
// the walk: its error, which names the record and its byte offset, goes to
// `on_damage`, and the walk goes on with the next record when it answers true
// (false ends the walk with that error). The checks made before any record is
// read still fail the walk as a whole.
using MftRecordVisitor = std::function<void(std::size_t index, MftRecord& record)>;
using MftDamageSink = std::function<bool(const NtfsError& error)>;
[[nodiscard]] std::expected<void, NtfsError> for_each_mft_record(
    const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset, std::size_t count,
    const MftRecordVisitor& visit, const MftProgress& progress = {}, const MftDamageSink& on_damage = {});

// Walks `count` records lying back to back in the source from byte `start`
// (absolute), the first of them MFT record `first`: the same batched reads,
// parse errors and damage handling as for_each_mft_record, which walks the
// MFT as one such stretch from record 0. `after_each`, when set, is called
// after every record visited or passed to `on_damage`. Fails with
// InvalidFileRecordSize, or MftBeyondSource when the stretch leaves the source
// (checked before anything is allocated).
[[nodiscard]] std::expected<void, NtfsError> for_each_record_in_stretch(const core::BlockSource& source,
                                                                        const NtfsBootSector& boot, std::uint64_t start,
                                                                        std::uint64_t first, std::size_t count,
                                                                        const MftRecordVisitor& visit,
                                                                        const std::function<void()>& after_each,
                                                                        const MftDamageSink& on_damage);

// Reads the one record at position `number` of the MFT, as for_each_mft_record
// would read it. Fails with the MFT geometry's error, MftRecordBeyondSource,
// Read or MftRecordUnreadable, or the record's parse error; every error names
// the record and its byte offset.
[[nodiscard]] std::expected<MftRecord, NtfsError> read_mft_record(const core::BlockSource& source,
                                                                  const NtfsBootSector& boot,
                                                                  std::uint64_t volume_offset, std::uint64_t number);

// True when a record at position `number` carries another number in its header.
// Records written by Windows before XP have no such field (their update
// sequence array starts at 0x2A and covers it), and mkntfs leaves it 0 in the
// reserved records; neither disagrees.
[[nodiscard]] bool record_number_disagrees(const MftRecord& record, std::uint64_t number);

// Decodes UTF-16LE strictly to UTF-8; fails with InvalidUtf16Name for an odd
// length or an unpaired surrogate. A zero unit is kept as a character.
[[nodiscard]] std::expected<std::string, NtfsError> decode_utf16le(std::span<const std::uint8_t> bytes);

// Summary of one $DATA attribute.
struct DataStreamInfo {
  std::optional<std::string> name;  // absent for the unnamed default stream
  std::uint64_t size = 0;           // non-resident data size, or resident value length
  bool compressed = false;
  bool encrypted = false;
  bool sparse = false;
  bool operator==(const DataStreamInfo&) const = default;
};

// Lists the record's $DATA attributes in attribute order.
[[nodiscard]] std::vector<DataStreamInfo> list_data_streams(const MftRecord& record);

}  // namespace data_recovery::fs_ntfs
