// The subtypes of the two container formats, named from the carved bytes.
//
// ZIP: the entries are read from the central directory that the end record
// closing the carve points to (the carve ends 22 bytes after its signature),
// or, when that does not parse, from the first local header alone. An
// OpenDocument or EPUB file names itself in its first entry, "mimetype",
// stored uncompressed; an Office Open XML file has "[Content_Types].xml" and
// the main part of its application; an APK has "AndroidManifest.xml" and
// compiled classes, a JAR a "META-INF/MANIFEST.MF".
//
// MP4: the major brand of the leading ftyp box, and for the generic HEIF
// brands its compatible brands.

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint32_t kEndRecord = 0x06054B50;     // PK 05 06
constexpr std::uint32_t kCentralEntry = 0x02014B50;  // PK 01 02
constexpr std::uint32_t kLocalHeader = 0x04034B50;   // PK 03 04
constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kCentralFixed = 46;
constexpr std::size_t kLocalFixed = 30;
// Enough entries to meet an Office document's main part or an APK's
// manifest; a ZIP with more is named by the entries seen.
constexpr std::size_t kMostEntries = 4'096;

struct Entries {
  std::vector<std::string_view> names;
  std::size_t first_local = 0;  // the offset of the first entry's local header
};

std::string_view text_at(core::ByteView view, std::size_t at, std::size_t n) {
  const auto sub = view.sub(at, n);
  if (!sub) return {};
  return {reinterpret_cast<const char*>(sub->bytes().data()), sub->size()};
}

// The names of the central directory's entries; empty when it does not parse.
Entries central_entries(core::ByteView zip) {
  Entries out;
  if (zip.size() < kEndRecordSize) return out;
  const auto end = zip.fixed<kEndRecordSize>(zip.size() - kEndRecordSize);
  if (!end || end->u32<0>() != kEndRecord) return out;
  const std::size_t count = end->u16<10>();
  const std::size_t dir_size = end->u32<12>();
  const std::size_t dir_at = end->u32<16>();
  const auto dir = zip.sub(dir_at, dir_size);
  if (!dir) return out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && i < kMostEntries; ++i) {
    const auto entry = dir->fixed<kCentralFixed>(pos);
    if (!entry || entry->u32<0>() != kCentralEntry) return Entries{};
    const std::size_t name_len = entry->u16<28>();
    const std::size_t rest = name_len + entry->u16<30>() + entry->u16<32>();
    const std::string_view name = text_at(*dir, pos + kCentralFixed, name_len);
    if (name.size() != name_len || !dir->has(pos + kCentralFixed, rest)) return Entries{};
    if (i == 0) out.first_local = entry->u32<42>();
    out.names.push_back(name);
    pos += kCentralFixed + rest;
  }
  return out;
}

// The first local header's name alone, when the central directory is unusable.
Entries first_local_entry(core::ByteView zip) {
  Entries out;
  const auto head = zip.fixed<kLocalFixed>(0);
  if (!head || head->u32<0>() != kLocalHeader) return out;
  const std::string_view name = text_at(zip, kLocalFixed, head->u16<26>());
  if (!name.empty()) out.names.push_back(name);
  return out;
}

// The stored contents of the entry whose local header is at `at`, or "".
std::string_view stored_contents(core::ByteView zip, std::size_t at) {
  const auto head = zip.fixed<kLocalFixed>(at);
  if (!head || head->u32<0>() != kLocalHeader || head->u16<8>() != 0) return {};
  const std::size_t data_at = at + kLocalFixed + head->u16<26>() + head->u16<28>();
  return text_at(zip, data_at, head->u32<18>());
}

bool has_entry(const Entries& entries, std::string_view name) {
  return std::find(entries.names.begin(), entries.names.end(), name) != entries.names.end();
}

bool has_dex(const Entries& entries) {
  return std::any_of(entries.names.begin(), entries.names.end(), [](std::string_view name) {
    return name.starts_with("classes") && name.ends_with(".dex") && name.find('/') == std::string_view::npos;
  });
}

}  // namespace

std::string_view zip_subtype(std::span<const std::uint8_t> bytes) {
  const core::ByteView zip(bytes);
  Entries entries = central_entries(zip);
  if (entries.names.empty()) entries = first_local_entry(zip);
  if (entries.names.empty()) return {};
  if (entries.names.front() == "mimetype") {
    const std::string_view mime = stored_contents(zip, entries.first_local);
    if (mime == "application/vnd.oasis.opendocument.text") return "ODT";
    if (mime == "application/vnd.oasis.opendocument.spreadsheet") return "ODS";
    if (mime == "application/epub+zip") return "EPUB";
    return {};
  }
  if (has_entry(entries, "[Content_Types].xml")) {
    if (has_entry(entries, "word/document.xml")) return "DOCX";
    if (has_entry(entries, "xl/workbook.xml")) return "XLSX";
    if (has_entry(entries, "ppt/presentation.xml")) return "PPTX";
    return {};
  }
  if (has_entry(entries, "AndroidManifest.xml") && has_dex(entries)) return "APK";
  if (has_entry(entries, "META-INF/MANIFEST.MF")) return "JAR";
  return {};
}

std::string_view mp4_subtype(std::span<const std::uint8_t> bytes) {
  const core::ByteView mp4(bytes);
  const auto head = mp4.fixed<16>(0);
  if (!head || !mp4.starts_with_at(4, "ftyp")) return {};
  const std::string_view major = text_at(mp4, 8, 4);
  if (major == "qt  ") return "MOV";
  if (major.starts_with("3gp") || major.starts_with("3g2")) return "3GP";
  constexpr std::array<std::string_view, 6> kHeic = {"heic", "heix", "heim", "heis", "hevc", "hevx"};
  if (std::find(kHeic.begin(), kHeic.end(), major) != kHeic.end()) return "HEIC";
  if (major == "mif1" || major == "msf1") {
    // A generic HEIF file is HEIC when its compatible brands say so (an AVIF
    // image shares the generic brand and stays plain).
    const std::size_t box = std::min<std::size_t>(head->u32_be<0>(), mp4.size());
    for (std::size_t at = 16; at + 4 <= box; at += 4) {
      const std::string_view brand = text_at(mp4, at, 4);
      if (std::find(kHeic.begin(), kHeic.end(), brand) != kHeic.end()) return "HEIC";
    }
  }
  return {};
}

}  // namespace data_recovery::file_carver::detail
