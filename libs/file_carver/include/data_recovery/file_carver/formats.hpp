#pragma once
// The carver's format table: one row per carved format, in the order in which
// the formats are tested at each position. The scan's pre-filter, the summary
// counters, the listing extensions and the command-line help all come from it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::file_carver {

// Gives the carved size of a file whose signature begins at `start`, or
// nothing when the structure there does not hold or cannot be read. A rule
// judges the bytes relative to `start`, seen only through reads of the
// source; where it also weighs the room before the source's end, a later
// start with the same bytes and less room, but room still for every read
// that a refused start made, is refused too. The scan passes over runs of
// repeated data on that.
using SizeRule = std::optional<std::uint64_t> (*)(const core::BlockSource& source, std::uint64_t start);

// Names the subtype of a carved file from its carved bytes ("DOCX" for a ZIP
// whose entries are a Word document), or gives "" when it is the plain format.
using SubtypeRule = std::string_view (*)(std::span<const std::uint8_t> bytes);

// How the scan may share the work of one format's size rule between
// neighbouring candidates: not at all, one footer search per type, or the
// MP4 box walks.
enum class SharedSearch : std::uint8_t { None, Footer, BoxWalk };

// The footer search of a footer format: the first `footer` within `limit`
// bytes of the start ends the file, which is `base` bytes longer than the
// footer's offset.
struct FooterRule {
  std::span<const std::uint8_t> footer;
  std::uint64_t base = 0;
  std::uint64_t limit = 0;
  // The footer is a line of text: the line end right after it (CR, LF or
  // CR LF) belongs to the file too.
  bool line_end = false;
};

// A footer search's size of a file at `start`, with the line end that follows
// a line footer taken in.
[[nodiscard]] std::uint64_t footer_line_end(const core::BlockSource& source, std::uint64_t start, std::uint64_t size,
                                            const FooterRule& rule);

struct CarvedFormat {
  std::string_view name;       // the CarvedFile's file_type, e.g. "PNG"
  std::string_view extension;  // of carved files in listings and on disk, e.g. "png"
  std::string_view counter;    // the summary's counter key, e.g. "png_carved"
  std::span<const std::uint8_t> signature;
  std::size_t signature_at = 0;  // where the signature sits from the file's start
  SizeRule size = nullptr;
  SharedSearch shared = SharedSearch::None;
  FooterRule footer = {};  // for SharedSearch::Footer only
  SubtypeRule subtype = nullptr;
  // A signature that sits further in than a signature test looks (TAR's
  // "ustar" at 257) is tested where it sits: the candidate is that position,
  // and the file starts this many bytes before it.
  std::size_t start_before = 0;
  // The size rule only finds where the file ends (a footer) and checks no
  // structure between: such files are listed as unvalidated.
  bool unvalidated = false;
};

// A kind of file carved by a row of the table and named by what its bytes
// hold: it is listed with its own name and extension and counted under its
// own counter, and the row's own counter counts only the plain files.
struct CarvedSubtype {
  std::string_view name;       // the CarvedFile's file_type, e.g. "DOCX"
  std::string_view extension;  // e.g. "docx"
  std::string_view counter;    // e.g. "docx_carved"
  std::string_view parent;     // the row that carves it, e.g. "ZIP"
};

// The furthest byte from a position that any row's signature reaches: what
// a signature test may look at, and how far back a rescan must start.
inline constexpr std::size_t kLongestSignatureEnd = 16;

// The most rows the table may have: the scan keeps one bit per row.
inline constexpr std::size_t kMostFormats = 64;

// The table, in test order; the first six rows are the original formats.
[[nodiscard]] std::span<const CarvedFormat> carved_formats();

// The row named `name` exactly, or nothing.
[[nodiscard]] const CarvedFormat* find_format(std::string_view name);

// The subtypes, in the order their counters follow the table's.
[[nodiscard]] std::span<const CarvedSubtype> carved_subtypes();

// The subtype named `name` exactly, or nothing.
[[nodiscard]] const CarvedSubtype* find_subtype(std::string_view name);

// The file_type of a file that `format` carved as `bytes`: a subtype's name
// when its rule names one, else the row's name.
[[nodiscard]] std::string_view carved_type_name(const CarvedFormat& format, std::span<const std::uint8_t> bytes);

// The listing extension of a file_type (a row's or a subtype's), or "" when
// no row or subtype has that name.
[[nodiscard]] std::string_view extension_of(std::string_view file_type);

}  // namespace data_recovery::file_carver
