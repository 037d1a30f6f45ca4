// The format table. A new format is one row here, with its size rule in a
// source file of its own; the scan, the pre-filter and the commands follow.

#include "data_recovery/file_carver/formats.hpp"

#include <array>

#include "data_recovery/file_carver/carver.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver {

namespace {

// Holds the tables that tell the carver which byte patterns begin a file, how each find is sized
// and what it is called, plus the lookups over them. A signature match leads to its row in
// kFormats, whose size function gives the carved length or nothing; carved_type_name can then
// narrow the row's name to an entry of kSubtypes by looking at the bytes. Footer formats are sized
// through footer_size, the others by a function of their own. The tables are compile-time
// constants, so lookups share no mutable state and need no order of calls.
constexpr std::uint8_t kPngSignature[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};
constexpr std::uint8_t kPdfSignature[] = {'%', 'P', 'D', 'F'};
constexpr std::uint8_t kZipSignature[] = {0x50, 0x4B, 0x03, 0x04};
constexpr std::uint8_t kFtyp[] = {'f', 't', 'y', 'p'};
constexpr std::uint8_t kOleSignature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Stops before the version digits, so that one row takes both "GIF87a" and "GIF89a"; gif_size then
// insists on one of the two.
constexpr std::uint8_t kGifSignature[] = {'G', 'I', 'F', '8'};
// Two bytes is the shortest signature that signatures_fit accepts. Such a pair turns up by chance
// often, so the size function has to do most of the rejecting.
constexpr std::uint8_t kBmpSignature[] = {'B', 'M'};
// The closing zero is part of the 16-byte header string, not a terminator added by the language.
constexpr std::uint8_t kSqliteSignature[] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                             'o', 'r', 'm', 'a', 't', ' ', '3', 0x00};
constexpr std::uint8_t kElfSignature[] = {0x7F, 'E', 'L', 'F'};
constexpr std::uint8_t kPeSignature[] = {'M', 'Z'};
constexpr std::uint8_t kTiffLittleSignature[] = {'I', 'I', 0x2A, 0x00};
constexpr std::uint8_t kTiffBigSignature[] = {'M', 'M', 0x00, 0x2A};
// Three rows, WEBP, WAV and AVI, share these bytes, so a match here does not settle the type; each
// row brings its own size function.
constexpr std::uint8_t kRiffSignature[] = {'R', 'I', 'F', 'F'};
// The third byte is the compression method, 8 for deflate; member_end tests all three again for
// every member.
constexpr std::uint8_t kGzipSignature[] = {0x1F, 0x8B, 0x08};
constexpr std::uint8_t kSevenZipSignature[] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::uint8_t kMp3Signature[] = {'I', 'D', '3'};
constexpr std::uint8_t kOggSignature[] = {'O', 'g', 'g', 'S', 0x00};
constexpr std::uint8_t kMatroskaSignature[] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr std::uint8_t kXzSignature[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::uint8_t kBzip2Signature[] = {'B', 'Z', 'h'};
constexpr std::uint8_t kPsdSignature[] = {'8', 'B', 'P', 'S'};
constexpr std::uint8_t kFlacSignature[] = {'f', 'L', 'a', 'C'};
constexpr std::uint8_t kRtfSignature[] = {'{', '\\', 'r', 't', 'f', '1'};
// An icon directory's type after its reserved zero word, which the walk
// checks: zeros fill real disks, so the rows are tested where the type is.
constexpr std::uint8_t kIcoSignature[] = {0x01, 0x00};
// Differs from the icon's type only in its low byte: the little-endian word is 2 here and 1 there.
constexpr std::uint8_t kCurSignature[] = {0x02, 0x00};
constexpr std::size_t kIconTypeAt = 2;
constexpr std::uint8_t kRarSignature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x00};  // RAR 4
// Parts from the RAR 4 marker at the seventh byte, 01 against 00, so no position can match both
// rows.
constexpr std::uint8_t kRar5Signature[] = {'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00};
// TAR's magic sits 257 bytes into its first header: "ustar\0" (POSIX) or "ustar " (GNU).
constexpr std::uint8_t kTarMagic[] = {'u', 's', 't', 'a', 'r'};
// The five magic bytes end at 257 + 5 = 262, far beyond the 16 bytes of the SQLite signature.
constexpr std::size_t kTarMagicAt = 257;
constexpr std::uint8_t kMidiSignature[] = {'M', 'T', 'h', 'd'};
constexpr std::uint8_t kPostScriptSignature[] = {'%', '!', 'P', 'S', '-', 'A', 'd', 'o', 'b', 'e', '-'};
constexpr std::uint8_t kDosEpsSignature[] = {0xC5, 0xD0, 0xD3, 0xC6};

// Shared by the PDF and PostScript rules, which differ in whether the line end after the footer is
// kept.
constexpr std::uint8_t kPdfFooter[] = {'%', '%', 'E', 'O', 'F'};
// Only the record's four leading bytes are searched for; the rule's base of 22 takes in its fixed
// part. A footer found 1000 bytes after the start gives a size of 1000 + 22 = 1022.
constexpr std::uint8_t kZipFooter[] = {0x50, 0x4B, 0x05, 0x06};  // end of central directory

// Largest file each footer format may span, counted from its signature: the
// whole footer must lie within it.
constexpr FooterRule kPdfFooterRule{kPdfFooter, 5, 52'428'800};  // 50 MiB
// The end-of-central-directory record's 22 fixed bytes; a trailing comment is not counted.
constexpr FooterRule kZipFooterRule{kZipFooter, 22, 52'428'800};  // 50 MiB
// PostScript's last line is "%%EOF" (DSC); an embedded EPS document's own
// "%%EOF" ends it early.
constexpr FooterRule kPostScriptFooterRule{kPdfFooter, 5, 52'428'800, true};  // 50 MiB

// Taking the rule as a template argument gives each rule a plain function of its own, with the
// same signature as the structure walks, so both kinds fit the same table column.
template <const FooterRule& Rule>
std::optional<std::uint64_t> footer_size(const core::BlockSource& source, std::uint64_t start) {
  const std::vector<std::uint8_t> footer(Rule.footer.begin(), Rule.footer.end());
  auto hit = carve_with_footer(source, start, footer, Rule.base, Rule.limit);
  if (!hit) return std::nullopt;
  return footer_line_end(source, start, hit->first, Rule);
}

// A footer row names its rule twice, for footer_size and for the shared search; the two must agree
// or the searches could give different sizes. Rows that carve one type must also share an
// extension, as find_format returns the first of them. Keep the count exact: too many rows do not
// compile, and too few leave an empty last row, which signatures_fit rejects.
constexpr std::array<CarvedFormat, 34> kFormats{{
    // PNG (at most 20 MiB) by its chunks, JPEG (at most 15 MiB) by its markers.
    {"PNG", "png", "png_carved", kPngSignature, 0, detail::png_size, SharedSearch::None, {}},
    {"JPEG", "jpg", "jpeg_carved", kJpegSignature, 0, detail::jpeg_size, SharedSearch::None, {}},
    {"PDF", "pdf", "pdf_carved", kPdfSignature, 0, footer_size<kPdfFooterRule>, SharedSearch::Footer, kPdfFooterRule},
    {"ZIP", "zip", "zip_carved", kZipSignature, 0, footer_size<kZipFooterRule>, SharedSearch::Footer, kZipFooterRule,
     detail::zip_subtype},
    {"MP4", "mp4", "mp4_carved", kFtyp, 4, mp4_size, SharedSearch::BoxWalk, {}, detail::mp4_subtype},
    {"OLE", "doc", "ole_carved", kOleSignature, 0, ole_size, SharedSearch::None, {}},
    {"GIF", "gif", "gif_carved", kGifSignature, 0, detail::gif_size, SharedSearch::None, {}},
    {"BMP", "bmp", "bmp_carved", kBmpSignature, 0, detail::bmp_size, SharedSearch::None, {}},
    {"SQLITE", "sqlite", "sqlite_carved", kSqliteSignature, 0, detail::sqlite_size, SharedSearch::None, {}},
    {"ELF", "elf", "elf_carved", kElfSignature, 0, detail::elf_size, SharedSearch::None, {}},
    // Two rows, one per byte order, carve one type.
    {"TIFF", "tif", "tiff_carved", kTiffLittleSignature, 0, detail::tiff_size, SharedSearch::None, {}},
    {"TIFF", "tif", "tiff_carved", kTiffBigSignature, 0, detail::tiff_size, SharedSearch::None, {}},
    {"WEBP", "webp", "webp_carved", kRiffSignature, 0, detail::webp_size, SharedSearch::None, {}},
    {"WAV", "wav", "wav_carved", kRiffSignature, 0, detail::wav_size, SharedSearch::None, {}},
    {"AVI", "avi", "avi_carved", kRiffSignature, 0, detail::avi_size, SharedSearch::None, {}},
    {"GZIP", "gz", "gzip_carved", kGzipSignature, 0, detail::gzip_size, SharedSearch::None, {}},
    {"7Z", "7z", "7z_carved", kSevenZipSignature, 0, detail::sevenzip_size, SharedSearch::None, {}},
    {"MP3", "mp3", "mp3_carved", kMp3Signature, 0, detail::mp3_size, SharedSearch::None, {}},
    {"OGG", "ogg", "ogg_carved", kOggSignature, 0, detail::ogg_size, SharedSearch::None, {}},
    {"MKV",
     "mkv",
     "mkv_carved",
     kMatroskaSignature,
     0,
     detail::matroska_size,
     SharedSearch::None,
     {},
     detail::matroska_subtype},
    {"XZ", "xz", "xz_carved", kXzSignature, 0, detail::xz_size, SharedSearch::None, {}},
    {"BZIP2", "bz2", "bzip2_carved", kBzip2Signature, 0, detail::bzip2_size, SharedSearch::None, {}},
    {"PSD", "psd", "psd_carved", kPsdSignature, 0, detail::psd_size, SharedSearch::None, {}},
    {"FLAC", "flac", "flac_carved", kFlacSignature, 0, detail::flac_size, SharedSearch::None, {}},
    {"RTF", "rtf", "rtf_carved", kRtfSignature, 0, detail::rtf_size, SharedSearch::None, {}},
    {"PE", "exe", "pe_carved", kPeSignature, 0, detail::pe_size, SharedSearch::None, {}},
    {"ICO", "ico", "ico_carved", kIcoSignature, 0, detail::ico_size, SharedSearch::None, {}, nullptr, kIconTypeAt},
    {"CUR", "cur", "cur_carved", kCurSignature, 0, detail::cur_size, SharedSearch::None, {}, nullptr, kIconTypeAt},
    // Two rows, RAR 4 and RAR 5 by their markers, carve one type.
    {"RAR", "rar", "rar_carved", kRarSignature, 0, detail::rar4_size, SharedSearch::None, {}},
    {"RAR", "rar", "rar_carved", kRar5Signature, 0, detail::rar5_size, SharedSearch::None, {}},
    {"TAR", "tar", "tar_carved", kTarMagic, 0, detail::tar_size, SharedSearch::None, {}, nullptr, kTarMagicAt},
    {"MIDI", "mid", "midi_carved", kMidiSignature, 0, detail::midi_size, SharedSearch::None, {}},
    // Two rows, plain PostScript to its "%%EOF" and the DOS binary EPS by its
    // header, carve one type; an EPS of either kind is named so.
    // Plain PostScript has no structure to walk: its files are unvalidated.
    {"PS", "ps", "ps_carved", kPostScriptSignature, 0, footer_size<kPostScriptFooterRule>, SharedSearch::Footer,
     kPostScriptFooterRule, detail::postscript_subtype, 0, true},
    {"PS",
     "ps",
     "ps_carved",
     kDosEpsSignature,
     0,
     detail::dos_eps_size,
     SharedSearch::None,
     {},
     detail::postscript_subtype},
}};

// Each parent must be spelled exactly as a name in kFormats. Nothing checks this at compile time:
// with a misspelt parent, carved_type_name would fall back to the format's name.
constexpr std::array<CarvedSubtype, 13> kSubtypes{{
    {"DOCX", "docx", "docx_carved", "ZIP"},
    {"XLSX", "xlsx", "xlsx_carved", "ZIP"},
    {"PPTX", "pptx", "pptx_carved", "ZIP"},
    {"ODT", "odt", "odt_carved", "ZIP"},
    {"ODS", "ods", "ods_carved", "ZIP"},
    {"EPUB", "epub", "epub_carved", "ZIP"},
    {"JAR", "jar", "jar_carved", "ZIP"},
    {"APK", "apk", "apk_carved", "ZIP"},
    {"MOV", "mov", "mov_carved", "MP4"},
    {"HEIC", "heic", "heic_carved", "MP4"},
    {"3GP", "3gp", "3gp_carved", "MP4"},
    {"WEBM", "webm", "webm_carved", "MKV"},
    {"EPS", "eps", "eps_carved", "PS"},
}};

constexpr bool signatures_fit() {
  for (const auto& format : kFormats) {
    // An empty or one-byte signature has no pair for the pre-filter to look for.
    if (format.signature.size() < 2 || format.signature_at + format.signature.size() > kLongestSignatureEnd) {
      return false;
    }
  }
  return kFormats.size() <= kMostFormats;
}
// The check also covers the number of rows, so exceeding kMostFormats stops the build here too.
static_assert(signatures_fit(), "every signature has a pair for the pre-filter and lies within the longest end");

}  // namespace

// Extends a carved size over the line end that follows the footer, when the rule asks for it. With
// "%%EOF" ending at size 905, a following "\r\n" gives 907, a lone "\n" or "\r" gives 906, and
// anything else leaves 905.
std::uint64_t footer_line_end(const core::BlockSource& source, std::uint64_t start, std::uint64_t size,
                              const FooterRule& rule) {
  // Testing size against the source first keeps the subtraction from wrapping below zero; together
  // the tests ensure start + size lies within the source.
  if (!rule.line_end || size > source.size() || start > source.size() - size) return size;
  std::array<std::uint8_t, 2> next{};
  // Room is 0 when the footer ends the source and 1 when a single byte follows, so the read never
  // asks for bytes past the end.
  const std::uint64_t room = std::min<std::uint64_t>(next.size(), source.size() - start - size);
  auto read = source.read_at(start + size, std::span<std::uint8_t>(next.data(), static_cast<std::size_t>(room)));
  // A failed read counts as no bytes, which leaves the size as it was instead of losing the file.
  const std::size_t got = read ? std::min<std::size_t>(read->bytes_read, static_cast<std::size_t>(room)) : 0;
  if (got >= 1 && next[0] == '\n') return size + 1;
  // The second byte counts only when it was really read; a "\r" as the source's last byte adds 1.
  if (got >= 1 && next[0] == '\r') return size + (got == 2 && next[1] == '\n' ? 2 : 1);
  return size;
}

std::span<const CarvedFormat> carved_formats() { return kFormats; }

// The match is exact and case-sensitive. The pointer refers to the static table, so it stays valid
// and must not be freed; an unknown name gives null.
const CarvedFormat* find_format(std::string_view name) {
  for (const auto& format : kFormats) {
    if (format.name == name) return &format;
  }
  return nullptr;
}

std::span<const CarvedSubtype> carved_subtypes() { return kSubtypes; }

const CarvedSubtype* find_subtype(std::string_view name) {
  for (const auto& subtype : kSubtypes) {
    if (subtype.name == name) return &subtype;
  }
  return nullptr;
}

// The format's subtype function only proposes a name: it is accepted when kSubtypes lists it under
// this very format. "DOCX" proposed for a ZIP row is taken, while "MOV" for the same row falls
// back to "ZIP". The name returned comes from the tables, not from the proposal.
std::string_view carved_type_name(const CarvedFormat& format, std::span<const std::uint8_t> bytes) {
  if (format.subtype == nullptr) return format.name;
  const std::string_view named = format.subtype(bytes);
  const auto* subtype = find_subtype(named);
  return subtype != nullptr && subtype->parent == format.name ? subtype->name : format.name;
}

// Tries formats before subtypes, so "TIFF" gives "tif" and "DOCX" gives "docx"; a name in neither
// table gives an empty view.
std::string_view extension_of(std::string_view file_type) {
  if (const auto* format = find_format(file_type)) return format->extension;
  if (const auto* subtype = find_subtype(file_type)) return subtype->extension;
  return {};
}

}  // namespace data_recovery::file_carver
