#pragma once
// Signature carving of whole files from the raw bytes of a source, by the
// formats of the format table (formats.hpp): PNG by its chunks and their
// CRCs, JPEG by its markers, PDF and ZIP by their footer, MP4 by a walk over
// its top-level boxes, OLE compound files by a walk over their allocation
// tables, and the later formats by walks over their own structures. Files
// with identical content are listed once; files nested inside a carved file
// (a JPEG's EXIF thumbnail) are part of it and not listed on their own.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::file_carver {

// What both recovery commands pass: 256 KiB chunks overlapping by 4 KiB.
inline constexpr std::uint64_t kDefaultChunkSize = 262'144;
inline constexpr std::uint64_t kDefaultOverlap = 4'096;

// The scan parameters. `overlap` must be smaller than `chunk_size`; at least 16
// (kLongestSignatureEnd, SQLite's signature) lets a signature that straddles a
// chunk boundary be seen whole in the next chunk.
struct CarveOptions {
  std::uint64_t chunk_size = kDefaultChunkSize;
  std::uint64_t overlap = kDefaultOverlap;
  // Called after each chunk with the bytes covered so far and the source size,
  // and once with (size, size) when the scan ends. It only observes: the carved
  // list is the same with or without it. Empty by default.
  std::function<void(std::uint64_t bytes_done, std::uint64_t total)> on_progress;
};

// One carved file.
struct CarvedFile {
  std::string file_type;     // the name of a row of the format table ("PNG", "JPEG", ...) or of a subtype ("DOCX")
  std::string sha256;        // SHA-256 of the carved bytes, 64 lower-case hex characters
  std::uint64_t offset = 0;  // absolute offset of the file's first byte (its signature)
  std::uint64_t size = 0;    // length in bytes; never 0
  float confidence = 1.0F;   // 1.0 for every carved file
  // The ranges of the file, relative to its first byte, that lay on unreadable
  // sectors and were carved as zeros; empty when the file was read whole.
  std::vector<core::ByteInterval> unreadable = {};
  // Its row found only where it ends, not that its structure holds (a
  // PostScript file to its "%%EOF"); listed as unvalidated.
  bool unvalidated = false;

  [[nodiscard]] bool partial() const { return !unreadable.empty(); }

  friend bool operator==(const CarvedFile&, const CarvedFile&) = default;
};

// Carves the whole source from byte 0 and returns the files in the order found,
// identical contents listed once. A file that starts inside a file carved
// before it (a JPEG inside a PDF or a DOCX, a copy of a header inside the file
// it began) is part of that file and not a find of its own: no position a
// carved file holds is tested again, in its own chunk or a later one, so the
// list follows the source's order. A duplicate holds its bytes as well. Only
// where a signature cut by a chunk's end is read whole in the next chunk can a
// file begin just before, and hold, one carved from the end of the previous
// chunk; both are then listed. Every failure inside one candidate only drops
// that candidate. Rejects an overlap not smaller than the chunk size (which
// would never advance) with an Io error for EINVAL, and fails with any read
// error other than an unreadable area (a cancelled job, say).
//
// Unreadable areas do not end the carve. The source is read in chunks with
// read_fast; after a chunk that cannot be read the carve skips ahead (further
// after each failure in a row, back to no skip after a good chunk) and carves
// on. Candidates whose reads meet an unreadable or skipped area wait. At the
// end the failed chunks are read again sector by sector, the skipped areas
// and the waiting candidates are carved through reads that zero-fill
// unreadable sectors, and a file that covers unreadable sectors is listed
// with those ranges in `unreadable`. When the carve came back for anything,
// the list is in order of position, and of identical contents the first in
// position stays. The carve reads through a ResilientSource of its own, so that
// on a plain source too unreadable sectors are zero-filled and listed.
// Where the source reads plainly from a file (plain_file_range), the process
// may run on a second processor and chunks are at most 4 MiB, one more thread
// reads the chunks (up to eight) ahead from that file while the carve scans,
// and the carve records them in the source as read. It reads only while every
// read so far came back whole, never the bytes of a read of the carve's own
// under way; a chunk whose read-ahead failed is the carve's own failed read of
// it, and every other read of the carve's is made as without the read-ahead,
// so the list does not depend on how far ahead it is. It adds at most one
// failing read to a carve (where the carve would have passed those bytes by
// until its end). A candidate's bytes inside a chunk read whole are taken
// from the chunk instead of being read again.
// Candidates of one footer type share one footer search, and MP4 and JPEG
// candidates share their walks, so a run of repeated headers costs its bytes
// about once; the list is the one each candidate's own search would give. After a
// read of bytes the source holds comes back short or fails, the candidates
// that follow search on their own.
[[nodiscard]] std::expected<std::vector<CarvedFile>, core::ReadError> carve_source(const core::BlockSource& source,
                                                                                   const CarveOptions& options);

// Reads exactly `length` bytes at `offset`; fails with the read's own error, or
// with Io "read shorter than expected" when fewer bytes arrive.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, core::ReadError> read_file_data(const core::BlockSource& source,
                                                                                       std::uint64_t offset,
                                                                                       std::uint64_t length);

// Searches for the first `footer` wholly inside [start, min(start + max_len, size))
// in 128 KiB windows and gives (footer offset from start + base, 1.0); nothing
// when there is no footer there or a window read fails.
[[nodiscard]] std::optional<std::pair<std::uint64_t, float>> carve_with_footer(const core::BlockSource& source,
                                                                               std::uint64_t start,
                                                                               const std::vector<std::uint8_t>& footer,
                                                                               std::uint64_t base,
                                                                               std::uint64_t max_len);

// The length rules of the two formats without a footer, used by carve_source.
// Each gives the carved size of a file starting at `start`, or nothing.

// Walks the top-level ISO base media boxes from `start`; nothing when the
// first box is not an "ftyp" box or no box is accepted.
[[nodiscard]] std::optional<std::uint64_t> mp4_size(const core::BlockSource& source, std::uint64_t start);

// Sizes an OLE compound file from its header, DIFAT chain and FAT sectors;
// nothing when the header is unreadable, mis-signed or has a bad sector shift.
[[nodiscard]] std::optional<std::uint64_t> ole_size(const core::BlockSource& source, std::uint64_t start);

}  // namespace data_recovery::file_carver
