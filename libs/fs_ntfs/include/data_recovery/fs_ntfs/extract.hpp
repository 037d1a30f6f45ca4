#pragma once
// The bytes of a file's unnamed $DATA stream: copied from a resident value, read
// through the run list (sparse runs as zeros), or decompressed unit by unit for
// LZNT1-compressed streams. Encrypted streams are refused.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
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
[[nodiscard]] std::expected<std::vector<std::uint8_t>, NtfsError> extract_file_data(const core::BlockSource& source,
                                                                                    const NtfsBootSector& boot,
                                                                                    std::uint64_t volume_offset,
                                                                                    const MftRecord& record);

// Told that the first `ready` bytes of `output` are final. `output` spans the
// whole result, whose storage stays where it is from the first call on (bytes
// past `ready` may not exist yet).
using DataFillFn = std::function<void(std::span<const std::uint8_t> output, std::size_t ready)>;

// The same into `out`, whose contents are replaced; on failure `out` holds
// nothing useful. `filled`, when set, is told as the output becomes final
// from its start: after every block of a plain read, and once at the end.
[[nodiscard]] std::expected<void, NtfsError> extract_file_data_into(
    const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset, const MftRecord& record,
    std::vector<std::uint8_t>& out, const DataFillFn& filled = {});

// A stretch of the output that could not be recovered and holds zeros.
struct MissingBytes {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const MissingBytes&) const = default;
};

// The bytes of a gathered stream (gather_unnamed_data) into `out`, always its
// whole data size: stretches whose runs are missing, and the end of a stream
// whose runs stop short of its data size, are zeros and are named in
// `missing`, in order. Fails as extract_file_data_into does, and with
// DataBeyondSource when the data size exceeds the source size.
[[nodiscard]] std::expected<void, NtfsError> extract_stream_into(
    const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset, const DataStream& stream,
    std::vector<std::uint8_t>& out, std::vector<MissingBytes>& missing, const DataFillFn& filled = {});

// What a gathered stream will deliver, known before any of its data is read:
// its length, the stretches that will be zeros for want of runs, and whether
// it is compressed.
struct StreamPlan {
  std::uint64_t size = 0;
  std::vector<MissingBytes> missing;
  bool compressed = false;
};

// Checks what can be checked of a gathered stream without reading its data, in
// the order extract_stream_to meets it: EncryptedUnsupported, DataBeyondSource,
// UnsupportedCompressionUnit, then every plain read's range (InvalidDataRun,
// OffsetOverflow, Read). A stream that passes fails later only when a read
// fails, LZNT1 data does not decode or the sink stops.
[[nodiscard]] std::expected<StreamPlan, NtfsError> plan_stream(const core::BlockSource& source,
                                                               const NtfsBootSector& boot, std::uint64_t volume_offset,
                                                               const DataStream& stream);

// Delivers a gathered stream to `sink` block by block: exactly its data size
// (the resident bytes for a resident stream, nothing when there is none), with
// zeros where plan_stream names bytes missing. Each plain block is read into
// the sink's own memory and told to read_from(); a stored compression unit is
// told to read_from() piece by piece, a decoded one to decoded_from(). Peak
// memory is one compression unit, whatever the file's size. Fails as
// extract_stream_into does, and with OutputStopped when the sink stops.
[[nodiscard]] std::expected<void, NtfsError> extract_stream_to(const core::BlockSource& source,
                                                               const NtfsBootSector& boot, std::uint64_t volume_offset,
                                                               const DataStream& stream, core::DataSink& sink);

}  // namespace data_recovery::fs_ntfs
