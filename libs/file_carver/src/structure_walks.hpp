#pragma once
// The size rules of the formats sized by a walk over their own structure.
// Each gives the carved size of a file whose signature begins at `start`, or
// nothing when the structure does not hold, does not end within the format's
// limit, or cannot be read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::file_carver::detail {

// A candidate's bytes are read whole into memory once, as an MP4's are, so no
// structure walk accepts a file longer than the MP4's limit.
inline constexpr std::uint64_t kWalkLimit = 104'857'600;  // 100 MiB

// GIF 87a/89a: the blocks after the screen descriptor up to the trailer 3B;
// at least one image must come before it.
[[nodiscard]] std::optional<std::uint64_t> gif_size(const core::BlockSource& source, std::uint64_t start);

// BMP: the file header's size field, accepted when the info header is one of
// the known kinds and the pixel array it describes fits inside that size.
[[nodiscard]] std::optional<std::uint64_t> bmp_size(const core::BlockSource& source, std::uint64_t start);

// SQLite 3: page size times the page count of the header, when the count is
// the one the header vouches for (its version-valid-for equals the change counter).
[[nodiscard]] std::optional<std::uint64_t> sqlite_size(const core::BlockSource& source, std::uint64_t start);

// ELF 32/64, either byte order: the furthest end of the header tables, the
// segments' file images and the sections that occupy file space.
[[nodiscard]] std::optional<std::uint64_t> elf_size(const core::BlockSource& source, std::uint64_t start);

// PE (PE32 and PE32+): the furthest end of the headers, the sections' raw
// data and the certificate table.
[[nodiscard]] std::optional<std::uint64_t> pe_size(const core::BlockSource& source, std::uint64_t start);

// ICO and CUR: the furthest image end of the image directory, when every
// entry holds and every image starts as a PNG or a bitmap of its entry's size.
[[nodiscard]] std::optional<std::uint64_t> ico_size(const core::BlockSource& source, std::uint64_t start);
[[nodiscard]] std::optional<std::uint64_t> cur_size(const core::BlockSource& source, std::uint64_t start);

// RAR 4: the blocks after the marker up to the end-of-archive block, each
// header's CRC checked; the first block is the archive header.
[[nodiscard]] std::optional<std::uint64_t> rar4_size(const core::BlockSource& source, std::uint64_t start);

// RAR 5: the headers after the marker up to the end-of-archive header, each
// header's CRC checked; the first is the main archive header.
[[nodiscard]] std::optional<std::uint64_t> rar5_size(const core::BlockSource& source, std::uint64_t start);

// PNG: the chunks after the signature, IHDR first, each with its length
// within bounds, a type of four letters and a CRC-32 that holds, up to IEND.
[[nodiscard]] std::optional<std::uint64_t> png_size(const core::BlockSource& source, std::uint64_t start);

// JPEG: the marker segments after the start of image, each scan's
// entropy-coded data, up to the end of image; a frame header comes before the
// first scan.
[[nodiscard]] std::optional<std::uint64_t> jpeg_size(const core::BlockSource& source, std::uint64_t start);

// What the JPEG walks of one scan learned about the steps they passed. A walk
// from a marker goes on the same way whichever candidate it started from, as
// long as it has seen the same (whether a frame header and a scan came), so
// where it goes from a step is kept at every 32nd step and at every scan, and
// a later candidate whose walk meets one of them knows the rest: the file's
// end, a failure, or, when a limit stopped the walk that left it, a later
// step from where it walks on. It only saves work, and holds for one source
// whose reads of a byte always agree.
class WalkMemo {
 public:
  enum class Kind : std::uint8_t { Ends, Fails, Reaches };
  struct Outcome {
    Kind kind = Kind::Fails;
    // Ends: the end of the file; Fails: the end of the bytes the walk needed
    // to fail; Reaches: the step reached, in `state`.
    std::uint64_t to = 0;
    std::uint8_t state = 0;
  };

  // The outcome known for a step at `at` met in `state` (below 4), if any.
  [[nodiscard]] std::optional<Outcome> find(std::uint64_t at, std::uint8_t state) const;
  // The current walk passes a step; what it comes to is given to the step later.
  void mark(std::uint64_t at, std::uint8_t state);
  // The current walk's steps all come to `outcome`; the next walk begins.
  void settle(const Outcome& outcome);
  // The current walk learned nothing (a read failed); the next walk begins.
  void drop() { marks_.clear(); }

 private:
  static std::uint64_t key_of(std::uint64_t at, std::uint8_t state) { return at << 2 | state; }
  std::unordered_map<std::uint64_t, Outcome> outcomes_;
  std::vector<std::uint64_t> marks_;
};

// jpeg_size with the walk shared through `memo` with the other candidates of
// a scan of `source`.
[[nodiscard]] std::optional<std::uint64_t> jpeg_size_shared(const core::BlockSource& source, std::uint64_t start,
                                                            WalkMemo& memo);

// The subtype rules of ZIP (by its entries) and MP4 (by its ftyp brands):
// the subtype's name, or "" for the plain format.
[[nodiscard]] std::string_view zip_subtype(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string_view mp4_subtype(std::span<const std::uint8_t> bytes);

// The end of the bytes a walk from `start` may cover: the source's end or the walk limit.
[[nodiscard]] inline std::uint64_t walk_end(const core::BlockSource& source, std::uint64_t start) {
  return source.size() - start < kWalkLimit ? source.size() : start + kWalkLimit;
}

// RIFF containers (WAV, AVI, WebP): the RIFF size, accepted when the chunks
// inside it fill it exactly and the first ones are those of the form.
[[nodiscard]] std::optional<std::uint64_t> wav_size(const core::BlockSource& source, std::uint64_t start);
[[nodiscard]] std::optional<std::uint64_t> avi_size(const core::BlockSource& source, std::uint64_t start);
[[nodiscard]] std::optional<std::uint64_t> webp_size(const core::BlockSource& source, std::uint64_t start);

// 7z: the signature header's next-header offset and size, when its CRC and
// the next header's CRC hold.
[[nodiscard]] std::optional<std::uint64_t> sevenzip_size(const core::BlockSource& source, std::uint64_t start);

// Matroska and WebM: the EBML header and the Segment element's size, when the
// segment's top-level elements fill it exactly.
[[nodiscard]] std::optional<std::uint64_t> matroska_size(const core::BlockSource& source, std::uint64_t start);
// The DocType of an EBML header at the bytes' start ("matroska", "webm"), or "".
[[nodiscard]] std::string_view ebml_doc_type(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string_view matroska_subtype(std::span<const std::uint8_t> bytes);

// Ogg: the pages, each with a valid CRC, from the first stream's opening page
// to the page that ends the last stream open.
[[nodiscard]] std::optional<std::uint64_t> ogg_size(const core::BlockSource& source, std::uint64_t start);

// TIFF, little and big endian: the furthest end of the IFDs, the data their
// entries point to, and the strips or tiles.
[[nodiscard]] std::optional<std::uint64_t> tiff_size(const core::BlockSource& source, std::uint64_t start);

// MP3 with an ID3v2 tag: the tag, then MPEG audio frames of one version,
// layer and sample rate, then an ID3v1 tag if one follows.
[[nodiscard]] std::optional<std::uint64_t> mp3_size(const core::BlockSource& source, std::uint64_t start);

// GZIP: each member's header, its deflate stream inflated to its end and its
// trailer's CRC and length checked; members that follow at once are part of
// it, and one that begins there but does not hold leaves the file unlisted.
[[nodiscard]] std::optional<std::uint64_t> gzip_size(const core::BlockSource& source, std::uint64_t start);

// XZ: one stream's header, blocks (sized by their headers or their LZMA2
// chunks), index and footer, each CRC-32 checked.
[[nodiscard]] std::optional<std::uint64_t> xz_size(const core::BlockSource& source, std::uint64_t start);

// BZIP2: the stream header and first block magic, then the bits up to the
// end-of-stream magic and the combined CRC; streams that follow at once are
// part of it.
[[nodiscard]] std::optional<std::uint64_t> bzip2_size(const core::BlockSource& source, std::uint64_t start);

// PSD and PSB: the header, the three length-prefixed sections and the merged
// image, raw or RLE.
[[nodiscard]] std::optional<std::uint64_t> psd_size(const core::BlockSource& source, std::uint64_t start);

// FLAC: the metadata blocks, then frames, each ended where its CRC-16 holds
// and the next frame begins, up to the total samples of STREAMINFO.
[[nodiscard]] std::optional<std::uint64_t> flac_size(const core::BlockSource& source, std::uint64_t start);

// RTF: the outermost group from "{\rtf1" to the brace that closes it.
[[nodiscard]] std::optional<std::uint64_t> rtf_size(const core::BlockSource& source, std::uint64_t start);

// TAR (ustar, GNU, pax): the member headers, each checksummed, and their
// data blocks up to the two zero blocks, then the zero blocks that pad the
// last 20-block record.
[[nodiscard]] std::optional<std::uint64_t> tar_size(const core::BlockSource& source, std::uint64_t start);

// Standard MIDI: the header chunk and the chunks after it up to the header's
// count of tracks, each track closed by its End of Track event.
[[nodiscard]] std::optional<std::uint64_t> midi_size(const core::BlockSource& source, std::uint64_t start);

// DOS binary EPS: the furthest end of its PostScript section and previews,
// when the PostScript section begins as PostScript does.
[[nodiscard]] std::optional<std::uint64_t> dos_eps_size(const core::BlockSource& source, std::uint64_t start);
// "EPS" for a DOS binary EPS or a PostScript file whose first line names an
// EPSF version, else "".
[[nodiscard]] std::string_view postscript_subtype(std::span<const std::uint8_t> bytes);

// The CRC-32 (zlib's, as PNG, gzip, XZ, 7z and RAR use it) of `bytes`, which
// a walk holds in memory: at most its limit, far below 4 GiB.
[[nodiscard]] std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

// Reads exactly `length` bytes at `offset`; nothing when the range lies
// outside the source or fewer bytes arrive.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_exactly(const core::BlockSource& source,
                                                                    std::uint64_t offset, std::uint64_t length);

// Serves single bytes and short runs of a source going forward, one window
// read at a time, for walks over long chains of small blocks.
class ForwardReader {
 public:
  ForwardReader(const core::BlockSource& source, std::uint64_t end);
  // The byte at `offset`, or nothing past the end or when the read fails.
  [[nodiscard]] std::optional<std::uint8_t> byte(std::uint64_t offset);
  // The bytes from `offset` on that the window holds, at most `most` and at
  // least one; empty past the end or when the read fails.
  [[nodiscard]] std::span<const std::uint8_t> run(std::uint64_t offset, std::size_t most);
  // The offset of the first byte `value` at or after `offset`, or nothing
  // when none comes before the end or a read fails.
  [[nodiscard]] std::optional<std::uint64_t> find(std::uint64_t offset, std::uint8_t value);
  // Whether a read failed or came back empty; whether a byte was asked for
  // at or past the end where the source goes on (the walk's limit, not the
  // source's end, stopped it); and one past the furthest byte asked for.
  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] bool stopped_by_limit() const { return stopped_by_limit_; }
  [[nodiscard]] std::uint64_t furthest() const { return furthest_; }
  // The `N` bytes at `offset`, or nothing when one of them cannot be had.
  template <std::size_t N>
  [[nodiscard]] std::optional<std::array<std::uint8_t, N>> fixed(std::uint64_t offset) {
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      const auto b = byte(offset + i);  // past the end before it could wrap: the first byte fails
      if (!b) return std::nullopt;
      out[i] = *b;
    }
    return out;
  }

 private:
  const core::BlockSource& source_;
  std::uint64_t end_;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_at_ = 0;
  std::uint64_t window_len_ = 0;
  std::size_t next_window_;  // the length of the next read
  bool failed_ = false;
  bool stopped_by_limit_ = false;
  std::uint64_t furthest_ = 0;
};

}  // namespace data_recovery::file_carver::detail
