#pragma once
// Sources and byte builders shared by the carver tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/testing/sources.hpp"

namespace carver_test {

using data_recovery::core::BlockSource;
using data_recovery::core::ReadError;
using data_recovery::core::ReadOutcome;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes filler(std::size_t n, std::uint8_t value = 0x11) { return Bytes(n, value); }
inline void put(Bytes& into, std::size_t at, const Bytes& what) {
  if (into.size() < at + what.size()) into.resize(at + what.size(), 0x11);
  std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
}
inline Bytes be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>(v & 0xFF)});
}
inline Bytes be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
inline void put_le32(Bytes& into, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) into[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le16(Bytes& into, std::size_t at, std::uint16_t v) {
  into[at] = static_cast<std::uint8_t>(v);
  into[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline const Bytes kPngSig = bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
inline const Bytes kPngEnd = bytes({0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82});
inline const Bytes kJpegSig = bytes({0xFF, 0xD8, 0xFF});
inline const Bytes kJpegEnd = bytes({0xFF, 0xD9});
inline const Bytes kZipSig = bytes({0x50, 0x4B, 0x03, 0x04});
inline const Bytes kZipEnd = bytes({0x50, 0x4B, 0x05, 0x06});
inline const Bytes kOleSig = bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});

// An MP4 box: 4-byte big-endian size, type, then `body_len` bytes of body.
inline Bytes box(std::uint32_t size, std::string_view type, std::size_t body_len = 0) {
  return be32(size) + text(type) + filler(body_len, 0x00);
}

// A compound-file header with the given sector shift; nothing in use, every
// chain empty.
inline Bytes ole_header(std::uint16_t shift) {
  Bytes h(512, 0xFF);
  std::copy(kOleSig.begin(), kOleSig.end(), h.begin());
  std::fill(h.begin() + 8, h.begin() + 76, 0x00);
  put_le16(h, 28, 0xFFFE);
  put_le16(h, 30, shift);
  put_le16(h, 32, 6);
  put_le32(h, 44, 0);           // FAT sectors
  put_le32(h, 48, 0xFFFFFFFE);  // first directory sector
  put_le32(h, 60, 0xFFFFFFFE);  // first mini-FAT sector
  put_le32(h, 68, 0xFFFFFFFE);  // first DIFAT sector
  put_le32(h, 72, 0);           // DIFAT sectors
  return h;
}

inline Bytes le16(std::uint16_t v) { return bytes({v & 0xFF, v >> 8}); }
inline Bytes le32(std::uint32_t v) {
  return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16));
}

// The smallest files of the walked formats, made by hand to the letter of
// their formats; the real specimens in the format tests come from real tools.

// A 1x1 GIF89a: no colour table, one image of one sub-block, the trailer.
inline Bytes tiny_gif() {
  return text("GIF89a") + bytes({1, 0, 1, 0, 0, 0, 0}) + bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0}) +
         bytes({2, 2, 0x4C, 0x01, 0, 0x3B});
}
// A 1x1 24-bit BMP of 58 bytes.
inline Bytes tiny_bmp() {
  return text("BM") + le32(58) + le32(0) + le32(54) + le32(40) + le32(1) + le32(1) + le16(1) + le16(24) + le32(0) +
         le32(4) + le32(2835) + le32(2835) + le32(0) + le32(0) + bytes({0, 0, 0xFF, 0});
}
// A SQLite 3 header of one 512-byte page, its count vouched for.
inline Bytes tiny_sqlite() {
  Bytes db = text(std::string_view("SQLite format 3\0", 16)) + bytes({2, 0, 1, 1, 0, 64, 32, 32}) + be32(7) + be32(1);
  db.resize(512, 0);
  std::copy_n(be32(7).begin(), 4, db.begin() + 92);
  return db;
}
// A 64-bit little-endian ELF header with one section header of 64 bytes at 64.
inline Bytes tiny_elf() {
  Bytes elf = bytes({0x7F, 'E', 'L', 'F', 2, 1, 1, 0}) + filler(8, 0) + le16(1) + le16(62) + le32(1) + filler(8, 0) +
              filler(8, 0) + le32(64) + le32(0) + le32(0) + le16(64) + le16(56) + le16(0) + le16(64) + le16(1) +
              le16(0);
  return elf + filler(64, 0);
}

// A PE32+ of one 16-byte section at 512, after headers of 512 bytes.
inline Bytes tiny_pe() {
  Bytes pe = text("MZ") + filler(58, 0) + le32(64);
  pe = pe + text("PE") + filler(2, 0) + le16(0x8664) + le16(1) + filler(12, 0) + le16(112) + le16(0x22);
  Bytes optional = le16(0x20B) + filler(110, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    const Bytes b = le32(v);
    std::copy(b.begin(), b.end(), optional.begin() + static_cast<std::ptrdiff_t>(at));
  };
  put32(36, 512);  // FileAlignment
  put32(60, 512);  // SizeOfHeaders
  pe = pe + optional + text(".text") + filler(3, 0) + le32(16) + le32(0x1000) + le32(16) + le32(512) + filler(16, 0);
  pe.resize(512, 0);
  return pe + filler(16, 0x90);
}

// A ustar header block: name, octal size, type, "ustar\0" "00" and its checksum.
inline Bytes tar_header(std::string_view name, std::uint64_t size, char type = '0') {
  Bytes h(512, 0);
  std::copy(name.begin(), name.end(), h.begin());
  const auto octal = [&](std::size_t at, std::size_t digits, std::uint64_t v) {
    for (std::size_t i = digits; i-- > 0; v /= 8) h[at + i] = static_cast<std::uint8_t>('0' + v % 8);
  };
  octal(100, 7, 0644);
  octal(124, 11, size);
  octal(136, 11, 0);
  h[156] = static_cast<std::uint8_t>(type);
  const Bytes magic = text("ustar") + bytes({0, '0', '0'});
  std::copy(magic.begin(), magic.end(), h.begin() + 257);
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (const auto b : h) sum += b;
  octal(148, 6, sum);
  h[154] = 0;
  return h;
}

// A tar of one 5-byte member and its two end blocks.
inline Bytes tiny_tar() { return tar_header("a.txt", 5) + text("hello") + filler(507 + 1024, 0); }

// A format 1 MIDI file of two tracks, the second after a chunk of another type.
inline Bytes tiny_midi() {
  const Bytes end_of_track = bytes({0x00, 0xFF, 0x2F, 0x00});
  return text("MThd") + be32(6) + bytes({0, 1, 0, 2, 0x01, 0xE0}) + text("MTrk") + be32(4) + end_of_track +
         text("XFIH") + be32(2) + bytes({1, 2}) + text("MTrk") + be32(8) + bytes({0x00, 0x90, 0x3C, 0x40}) +
         end_of_track;
}

// A PostScript page that draws nothing, and an EPS in a DOS binary EPS header
// without previews.
inline Bytes tiny_ps() { return text("%!PS-Adobe-3.0\nshowpage\n%%EOF\n"); }
inline Bytes tiny_dos_eps() {
  const Bytes ps = text("%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 1 1\n%%EOF\n");
  return bytes({0xC5, 0xD0, 0xD3, 0xC6}) + le32(30) + le32(static_cast<std::uint32_t>(ps.size())) + le32(0) + le32(0) +
         le32(0) + le32(0) + le16(0xFFFF) + ps;
}

// CRC-32 as zlib and 7z compute it (reflected 04C11DB7).
inline std::uint32_t crc32_of(const Bytes& data) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (const std::uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1U) != 0 ? (crc >> 1) ^ 0xEDB88320U : crc >> 1;
  }
  return ~crc;
}
// The Ogg page CRC (04C11DB7, most significant bit first, from zero).
inline std::uint32_t ogg_crc_of(const Bytes& page) {
  std::uint32_t crc = 0;
  for (const std::uint8_t b : page) {
    crc ^= std::uint32_t{b} << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
  }
  return crc;
}
// A 1x1 TIFF of one strip of one byte, in either byte order.
inline Bytes tiny_tiff(bool big) {
  const auto u16 = [&](std::uint16_t v) { return big ? bytes({v >> 8, v & 0xFF}) : le16(v); };
  const auto u32 = [&](std::uint32_t v) { return big ? be32(v) : le32(v); };
  const auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    return u16(tag) + u16(type) + u32(1) + (type == 3 ? u16(static_cast<std::uint16_t>(value)) + u16(0) : u32(value));
  };
  return (big ? text(std::string_view("MM\0*", 4)) : text(std::string_view("II*\0", 4))) + u32(8) + u16(4) +
         entry(256, 3, 1) + entry(257, 3, 1) + entry(273, 4, 62) + entry(279, 4, 1) + u32(0) + bytes({0x7F});
}
// RIFF files of one or two chunks: a lossless WebP, a WAV, an AVI header list.
inline Bytes tiny_webp() { return text("RIFF") + le32(14) + text("WEBPVP8L") + le32(1) + bytes({0x2F, 0}); }
inline Bytes tiny_wav() {
  return text("RIFF") + le32(38) + text("WAVEfmt ") + le32(16) + le16(1) + le16(1) + le32(8000) + le32(16000) +
         le16(2) + le16(16) + text("data") + le32(2) + bytes({0, 0});
}
inline Bytes tiny_avi() { return text("RIFF") + le32(16) + text("AVI LIST") + le32(4) + text("hdrl"); }
// A GZIP member of nothing: a final empty fixed-Huffman block, CRC and length 0.
inline Bytes tiny_gzip() { return bytes({0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 3, 0}) + le32(0) + le32(0); }
// A 7z signature header and a next header of two bytes right after it.
inline Bytes tiny_7z() {
  const Bytes next = bytes({0x01, 0x00});
  const Bytes fields = le32(0) + le32(0) + le32(2) + le32(0) + le32(crc32_of(next));
  return bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4}) + le32(crc32_of(fields)) + fields + next;
}
// An ID3v2.4 tag of no frames and four silent MPEG-2 layer III frames of 26 bytes (8 kbit/s, 22,050 Hz).
inline Bytes tiny_mp3() {
  Bytes out = text("ID3") + bytes({4, 0, 0, 0, 0, 0, 0});
  for (int i = 0; i < 4; ++i) out = out + bytes({0xFF, 0xF3, 0x10, 0xC4}) + filler(22, 0);
  return out;
}
// One Ogg page that opens and ends its stream, with a one-byte body.
inline Bytes tiny_ogg() {
  Bytes page = text("OggS") + bytes({0, 6}) + filler(8, 0) + le32(1) + le32(0) + le32(0) + bytes({1, 1, 0x42});
  const std::uint32_t crc = ogg_crc_of(page);
  std::copy_n(le32(crc).begin(), 4, page.begin() + 22);
  return page;
}
// An EBML header naming "matroska" and a Segment holding one empty Void element.
inline Bytes tiny_mkv() {
  return bytes({0x1A, 0x45, 0xDF, 0xA3, 0x8B, 0x42, 0x82, 0x88}) + text("matroska") +
         bytes({0x18, 0x53, 0x80, 0x67, 0x82, 0xEC, 0x80});
}

// An XZ stream without checks of one block: one LZMA2 chunk stored as is ("A").
inline Bytes tiny_xz() {
  const auto with_crc = [](const Bytes& b) { return b + le32(crc32_of(b)); };
  const Bytes header = text(std::string_view("\xFD"
                                             "7zXZ\0",
                                             6)) +
                       with_crc(bytes({0, 0}));
  const Bytes block = with_crc(bytes({2, 0, 0x21, 1, 0, 0, 0, 0})) + bytes({1, 0, 0, 'A', 0}) + filler(3, 0);
  const Bytes index = with_crc(bytes({0, 1, 17, 1}));
  const Bytes footer_fields = le32(1) + bytes({0, 0});
  return header + block + index + le32(crc32_of(footer_fields)) + footer_fields + text("YZ");
}
// A BZIP2 stream of nothing: the header and the end-of-stream magic with a zero CRC.
inline Bytes tiny_bzip2() { return bytes({'B', 'Z', 'h', '9', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0}); }
// A 1x1 8-bit greyscale PSD with empty sections and one raw pixel.
inline Bytes tiny_psd() {
  return text("8BPS") + bytes({0, 1}) + filler(6, 0) + bytes({0, 1}) + be32(1) + be32(1) + bytes({0, 8, 0, 1}) +
         filler(12, 0) + bytes({0, 0, 0x80});
}

inline constexpr int kFlacStreamInfo = 34;
// A FLAC stream of STREAMINFO (192 samples in all) and one frame of 192
// samples with two bytes of payload, its CRC-8 and CRC-16 computed.
inline Bytes tiny_flac() {
  const auto crc = [](const Bytes& data, unsigned width, unsigned poly) {
    const unsigned top = 1U << (width - 1);
    const unsigned mask = (1U << width) - 1;
    unsigned r = 0;
    for (const std::uint8_t b : data) {
      r ^= static_cast<unsigned>(b) << (width - 8);
      for (int k = 0; k < 8; ++k) r = ((r & top) != 0 ? (r << 1) ^ poly : r << 1) & mask;
    }
    return r;
  };
  Bytes info = filler(kFlacStreamInfo, 0);
  info[17] = 192;  // the total samples' low byte
  Bytes frame = bytes({0xFF, 0xF8, 0x19, 0x08, 0x00});
  frame.push_back(static_cast<std::uint8_t>(crc(frame, 8, 0x07)));
  frame = frame + bytes({0x12, 0x34});
  const unsigned crc16 = crc(frame, 16, 0x8005);
  frame = frame + bytes({static_cast<int>(crc16 >> 8), static_cast<int>(crc16 & 0xFF)});
  return text("fLaC") + bytes({0x80, 0, 0, kFlacStreamInfo}) + info + frame;
}

// An RTF group holding a nested group, escaped braces and a \bin run with a brace in it.
inline Bytes tiny_rtf() { return text("{\\rtf1{\\b x}\\{\\}\\bin2 }{z}"); }

// An icon (or, with `cursor`, a cursor with its hotspot at 1,1) of one 2x2
// 32-bit bitmap: its header, colours and AND mask.
inline Bytes tiny_icon(bool cursor) {
  const Bytes entry = bytes({2, 2, 0, 0}) + (cursor ? le16(1) + le16(1) : le16(1) + le16(32)) + le32(64) + le32(22);
  const Bytes bitmap =
      le32(40) + le32(2) + le32(4) + le16(1) + le16(32) + filler(24, 0) + filler(16, 0x7F) + filler(8, 0);
  return bytes({0, 0, cursor ? 2 : 1, 0, 1, 0}) + entry + bitmap;
}

// A RAR 4 archive: the marker, the archive header, one stored 4-byte file
// "a" and the end-of-archive block, each header with its CRC.
inline Bytes tiny_rar() {
  const auto block = [](const Bytes& rest) {
    const Bytes crc = le16(static_cast<std::uint16_t>(crc32_of(rest) & 0xFFFF));
    return crc + rest;
  };
  const Bytes archive = block(bytes({0x73}) + le16(0) + le16(13) + filler(6, 0));
  const Bytes file =
      block(bytes({0x74}) + le16(0x8000) + le16(33) + le32(4) + le32(4) + bytes({3}) + le32(crc32_of(text("data"))) +
            le32(0) + bytes({29, 0x30}) + le16(1) + le32(0x20) + text("a"));
  const Bytes end = block(bytes({0x7B}) + le16(0x4000) + le16(7));
  return text("Rar!") + bytes({0x1A, 0x07, 0x00}) + archive + file + text("data") + end;
}

// A RAR 5 archive: the marker, the main archive header, one stored 4-byte
// file "a" and the end-of-archive header, each header with its CRC-32 and
// sizes that fit one byte.
inline Bytes tiny_rar5() {
  const auto header = [](const Bytes& fields) {
    const Bytes sized = bytes({static_cast<int>(fields.size())}) + fields;
    return le32(crc32_of(sized)) + sized;
  };
  const Bytes main = header(bytes({1, 0, 0}));
  // Type 2 with a data area of 4, then the file flags, unpacked size,
  // attributes, compression and host system, and the name.
  const Bytes file = header(bytes({2, 2, 4, 0, 4, 0x20, 0, 0, 1, 'a'}));
  const Bytes end = header(bytes({5, 0, 0}));
  return text("Rar!") + bytes({0x1A, 0x07, 0x01, 0x00}) + main + file + text("data") + end;
}

// A PNG chunk: its data's length, its type, the data and the CRC over type and data.
inline Bytes png_chunk(std::string_view type, const Bytes& data) {
  const Bytes body = text(type) + data;
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(crc32_of(body));
}
// A 1x1 8-bit greyscale PNG of 70 bytes: IHDR, one IDAT holding a zlib stream
// of one stored block (the row's filter byte and its pixel), IEND.
inline Bytes tiny_png() {
  return kPngSig + png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0})) +
         png_chunk("IDAT", bytes({0x78, 0x01, 0x01, 0x02, 0x00, 0xFD, 0xFF, 0, 0, 0x00, 0x02, 0x00, 0x01})) +
         png_chunk("IEND", {});
}
// A JPEG marker segment: FF, the code, the length (counting itself) and the parameters.
inline Bytes jpeg_segment(int code, const Bytes& parameters) {
  const auto length = static_cast<int>(parameters.size() + 2);
  return bytes({0xFF, code, length >> 8, length & 0xFF}) + parameters;
}
// The parts of the smallest JPEG the marker walk takes: a baseline frame
// header of one 1x1 component, and the scan header of that component.
inline Bytes jpeg_frame() { return jpeg_segment(0xC0, bytes({8, 0, 1, 0, 1, 1, 1, 0x11, 0})); }
inline Bytes jpeg_scan() { return jpeg_segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0})); }
// Start of image, `segments`, the frame and scan headers, `data` as the
// entropy-coded data, end of image: 28 bytes with the defaults. It holds no
// tables, so no decoder shows it, but its markers are all in order.
inline Bytes tiny_jpeg(const Bytes& segments = {}, const Bytes& data = bytes({0x00})) {
  return bytes({0xFF, 0xD8}) + segments + jpeg_frame() + jpeg_scan() + data + bytes({0xFF, 0xD9});
}

// The test doubles come from the shared test-support library: a scripted
// source over owned bytes (short reads, failures, a read count) and a sparse
// one that holds only a few placed pieces.
using TestSource = data_recovery::testing::ScriptedSource;
using SparseSource = data_recovery::testing::SparseSource;

// Fails every read that touches one of the bad bytes, as a disk does with an
// unreadable sector; every other read inside the source comes back whole.
inline TestSource bad_byte_source(Bytes data, const std::set<std::uint64_t>& bad = {}) {
  TestSource source(std::move(data));
  for (std::uint64_t b : bad) source.fail_ranges.push_back({b, b + 1});
  return source;
}

using data_recovery::testing::random_bytes;

}  // namespace carver_test
