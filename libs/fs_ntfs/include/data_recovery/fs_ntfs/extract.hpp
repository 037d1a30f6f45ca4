#pragma once
// The bytes of a file's unnamed $DATA stream: copied from a resident value, read
// through the run list (sparse runs as zeros), or decompressed unit by unit for
// LZNT1-compressed streams. Encrypted streams are refused.

#include <cstdint>
#include <expected>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"
#include "data_recovery/fs_ntfs/error.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"

namespace data_recovery::fs_ntfs {

// Returns the unnamed stream's bytes; empty when the record has none (a
// directory, or only named streams). `volume_offset` is the one the records were
// read with. Fails with EncryptedUnsupported (before any read), InvalidDataRun
// for a negative cluster number, OffsetOverflow, Read, DecompressionFailed,
// UnsupportedCompressionUnit, or DataBeyondSource when the bytes to produce
// exceed the source size; size refusals come before anything is allocated.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, NtfsError> extract_file_data(
    const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset,
    const MftRecord& record);

}  // namespace data_recovery::fs_ntfs
