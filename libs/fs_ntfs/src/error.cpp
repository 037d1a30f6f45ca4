/*
 * Turns an NtfsError into one line of readable text. display visits the kind held by the error,
 * lets the matching overload build the message from that kind's own fields, and then appends the
 * MFT record and byte position if the error carries them. Nothing is checked here: the numbers are
 * printed as the code that raised the error stored them.
 */
#include "data_recovery/fs_ntfs/error.hpp"

namespace data_recovery::fs_ntfs {

// Each byte becomes two lowercase digits: EB 52 90 gives "[eb, 52, 90]". A count of 0 gives "[]"
// without touching the pointer.
std::string hex_byte_list(const std::uint8_t* bytes, std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

std::string NtfsError::display() const {
  using namespace ntfs_errors;
  // std::visit needs an overload for each alternative of kind, so a newly added kind stops the
  // build until it gets its message here.
  struct Visitor {
    std::string operator()(const Read& e) const { return e.error.display(); }
    std::string operator()(const BufferTooShort& e) const {
      return fmt::format("NTFS boot sector requires {} bytes, got {}", e.required, e.actual);
    }
    std::string operator()(const InvalidJump& e) const {
      return "invalid NTFS jump instruction: " + hex_byte_list(e.bytes.data(), e.bytes.size());
    }
    std::string operator()(const InvalidOemId& e) const {
      return "invalid NTFS OEM id: " + hex_byte_list(e.bytes.data(), e.bytes.size());
    }
    std::string operator()(const InvalidMftSignature& e) const {
      return "invalid NTFS MFT record signature: " + hex_byte_list(e.bytes.data(), e.bytes.size());
    }
    std::string operator()(const InvalidBytesPerSector& e) const {
      return fmt::format("invalid NTFS bytes per sector: {}", e.value);
    }
    std::string operator()(const InvalidSectorsPerCluster& e) const {
      return fmt::format("invalid NTFS sectors per cluster: {}", e.value);
    }
    std::string operator()(const InvalidBootSignature& e) const {
      return fmt::format("invalid NTFS boot signature: 0x{:04x}", e.value);
    }
    std::string operator()(const InvalidFileRecordSize& e) const {
      return fmt::format("invalid NTFS file record size: {}", e.value);
    }
    std::string operator()(const InvalidAttribute& e) const {
      return fmt::format("invalid NTFS attribute at offset {}, record_size={}", e.offset, e.record_size);
    }
    // parse_data_runs stores its base_offset plus the position in the run list, so the number
    // counts from wherever the caller based it. read_attribute_list bases it on the start of the
    // record, and stores 0 for a run with a negative LCN.
    std::string operator()(const InvalidDataRun& e) const {
      return fmt::format("invalid NTFS data run at mapping pairs offset {}", e.offset);
    }
    std::string operator()(const InvalidUtf16Name&) const { return "invalid UTF-16 file name in NTFS attribute"; }
    std::string operator()(const InvalidUpdateSequenceArray& e) const {
      return fmt::format("invalid NTFS update sequence array: offset={}, count={}, record_size={}", e.offset, e.count,
                         e.record_size);
    }
    std::string operator()(const FixupMismatch& e) const {
      return fmt::format("NTFS fixup mismatch at sector {}: expected=0x{:04x}, actual=0x{:04x}", e.sector, e.expected,
                         e.actual);
    }
    std::string operator()(const OffsetOverflow&) const { return "computed NTFS offset overflows u64"; }
    std::string operator()(const UnsupportedFileRecordSizeCode& e) const {
      // Widened so that fmt prints the signed value, never a character.
      return fmt::format("unsupported NTFS file record size code: {}", static_cast<int>(e.code));
    }
    // These two messages are in Chinese: the first says that EFS-encrypted files are not currently
    // supported across platforms, the second that LZNT1 decompression failed.
    std::string operator()(const EncryptedUnsupported&) const { return "EFS 加密檔案目前不受跨平台支援"; }
    std::string operator()(const DecompressionFailed&) const { return "NTFS LZNT1 解壓縮失敗"; }
    std::string operator()(const MftBeyondSource& e) const {
      return fmt::format("NTFS MFT read of {} records of {} bytes at offset {} exceeds the source size of {} bytes",
                         e.count, e.record_size, e.mft_start, e.source_size);
    }
    std::string operator()(const DataBeyondSource& e) const {
      return fmt::format("NTFS data of {} bytes exceeds the source size of {} bytes", e.size, e.source_size);
    }
    std::string operator()(const UnsupportedCompressionUnit& e) const {
      return fmt::format("unsupported NTFS compression unit of 2^{} clusters", e.exponent);
    }
    std::string operator()(const MftRecordUnreadable& e) const {
      return fmt::format("NTFS MFT record could be read only in part: {} of {} bytes", e.got, e.size);
    }
    // For a record split over several runs, the offset is that of the part that does not fit,
    // while the place appended below names the first part; the two can differ.
    std::string operator()(const MftRecordBeyondSource& e) const {
      return fmt::format("NTFS MFT record {} at byte {} lies beyond the source size of {} bytes", e.record, e.offset,
                         e.source_size);
    }
    // gather_unnamed_data masks the base reference to its low 48 bits first, so the base printed
    // is a plain record number without the sequence number.
    std::string operator()(const ExtensionRecord& e) const {
      return fmt::format("NTFS MFT record {} is an extension record of record {}, not a file", e.record, e.base);
    }
    std::string operator()(const InvalidAttributeListEntry& e) const {
      return fmt::format("invalid NTFS attribute list entry at offset {}", e.offset);
    }
    std::string operator()(const OutputStopped&) const { return "NTFS data output stopped"; }
  };
  std::string text = std::visit(Visitor{}, kind);
  // The place is optional, and an error raised before any record is involved, such as a bad boot
  // sector, prints without it. Otherwise the text ends like " (MFT record 5 at byte 4096)".
  if (place) text += fmt::format(" (MFT record {} at byte {})", place->record, place->offset);
  return text;
}

}  // namespace data_recovery::fs_ntfs
