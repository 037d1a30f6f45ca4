// The carver with its signature pre-filter against a plain scanner that runs
// the format table's tests at every single position that no file carved before holds:
// the lists must be identical.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unordered_set>

#include "../src/signature_scan.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/file_carver/formats.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;
using data_recovery::core::FileBlockSource;
using data_recovery::core::MemoryBlockSource;
using data_recovery::file_carver::carve_source;
using data_recovery::file_carver::carved_formats;
using data_recovery::file_carver::CarvedFile;
using data_recovery::file_carver::CarveOptions;
using data_recovery::file_carver::mp4_size;
using data_recovery::file_carver::ole_size;
using data_recovery::file_carver::read_file_data;
namespace detail = data_recovery::file_carver::detail;

const Bytes kPdfSig = text("%PDF");
const Bytes kPdfEnd = text("%%EOF");
const Bytes kFtyp = text("ftyp");

// Position by position, every test at every position, chunk by chunk.
std::expected<std::vector<CarvedFile>, ReadError> reference_carve(const BlockSource& source, std::uint64_t chunk_size,
                                                                  std::uint64_t overlap) {
  std::vector<CarvedFile> found;
  const std::uint64_t total = source.size();
  // Bytes of the files carved so far: a position among them is not tested.
  std::vector<bool> carved_byte(static_cast<std::size_t>(total), false);
  std::uint64_t chunk_start = 0;
  while (total != 0 && chunk_start < total) {
    const std::uint64_t want = std::min(total - chunk_start, chunk_size);
    if (want == 0) break;
    Bytes chunk(want, 0);
    auto read = source.read_at(chunk_start, chunk);
    if (!read) return std::unexpected(read.error());
    const std::size_t n = read->bytes_read;
    if (n == 0) break;
    std::size_t pos = 0;
    while (pos < n) {
      const std::uint64_t abs = chunk_start + pos;
      if (carved_byte[abs]) {
        ++pos;
        continue;
      }
      // A plain byte loop over raw pointers, so that unoptimised sanitizer
      // builds still get through megabytes position by position.
      const std::uint8_t* here = chunk.data() + pos;
      const auto has = [&](const Bytes& sig, std::size_t at = 0) {
        const std::size_t len = sig.size();
        if (pos + at + len > n) return false;
        const std::uint8_t* want_bytes = sig.data();
        for (std::size_t i = 0; i < len; ++i) {
          if (here[at + i] != want_bytes[i]) return false;
        }
        return true;
      };
      const auto keep = [&](const auto& format, std::uint64_t start,
                            std::optional<std::uint64_t> size) -> std::uint64_t {
        if (!size) return 0;
        auto data = read_file_data(source, start, *size);
        if (!data) return 0;
        found.push_back({std::string(data_recovery::file_carver::carved_type_name(format, *data)),
                         data_recovery::core::sha256_hex(*data),
                         start,
                         *size,
                         1.0F,
                         {},
                         format.unvalidated});
        for (std::uint64_t b = start; b < start + *size; ++b) carved_byte[b] = true;
        return *size;
      };
      std::uint64_t carved = 0;
      for (const auto& format : carved_formats()) {
        if (carved != 0) break;
        if (has(Bytes(format.signature.begin(), format.signature.end()), format.signature_at) &&
            abs >= format.start_before) {
          // A row whose signature sits further in than the tests look carves
          // from that far back, a file that reaches past the position.
          const std::uint64_t start = abs - format.start_before;
          const auto size = format.size(source, start);
          carved = keep(format, start, size && *size > format.start_before ? size : std::nullopt);
          if (carved != 0) carved -= format.start_before;
        }
      }
      pos += carved == 0 ? 1 : carved;
    }
    if (n < want) {
      // The rest of a short chunk is read again from where it stopped, less
      // the seven bytes a signature may still need.
      chunk_start += n > 8 ? n - 7 : n;
      continue;
    }
    if (total - chunk_start < chunk_size) break;
    chunk_start += want < overlap ? 0 : want - overlap;
  }
  std::vector<CarvedFile> unique;
  std::unordered_set<std::string> seen;
  for (auto& f : found) {
    if (seen.insert(f.sha256).second) unique.push_back(f);
  }
  return unique;
}

void expect_same_as_reference(const BlockSource& source, std::uint64_t chunk, std::uint64_t overlap,
                              const std::string& what) {
  auto fast = carve_source(source, CarveOptions{chunk, overlap, {}});
  auto plain = reference_carve(source, chunk, overlap);
  ASSERT_TRUE(fast.has_value() && plain.has_value()) << what;
  EXPECT_EQ(*fast, *plain) << what << " chunk " << chunk << "/" << overlap << ": " << fast->size() << " vs "
                           << plain->size();
}

// Data crowded with whole signatures, cut-off signatures, lone first bytes,
// footers and tiny valid containers, so that candidates are close together,
// files nest and overlap, and chunk edges cut through everything.
Bytes dense_image(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes image = random_bytes(n, seed ^ 0x5a5a5a5aU);
  Bytes ole = ole_header(9);
  put_le32(ole, 44, 1);
  put_le32(ole, 76, 1);
  const std::vector<Bytes> pieces = {
      kPngSig,
      kPngEnd,
      kJpegSig,
      kJpegEnd,
      text("%PDF"),
      text("%%EOF"),
      kZipSig,
      kZipEnd,
      kOleSig,
      ole,
      ole_header(9),
      bytes({0x89}),
      bytes({0xFF, 0xD8}),
      bytes({0x25, 0x50}),
      bytes({0x50, 0x4B}),
      bytes({0xD0, 0xCF}),
      text("ft"),
      text("fty"),
      box(16, "ftyp", 8) + box(8, "free"),
      box(12, "ftyp", 4) + box(20, "mdat", 12),
      box(7, "ftyp"),
      kPngSig + kPngEnd,
      kJpegSig + kJpegEnd,
      kJpegSig + bytes({0xD9}),
      tiny_png(),
      tiny_jpeg(),
      tiny_jpeg(jpeg_segment(0xE1, text("Exif") + bytes({0, 0}) + tiny_jpeg())),
      text("%PDF-%%EOF"),
      kZipSig + filler(6, 0) + kZipEnd + filler(18, 0),
      tiny_gif(),
      tiny_bmp(),
      tiny_sqlite(),
      tiny_elf(),
      text("GI"),
      text("BM"),
      text("SQLite format 3"),
      bytes({0x7F, 'E'}),
      tiny_tiff(false),
      tiny_tiff(true),
      tiny_webp(),
      tiny_wav(),
      tiny_avi(),
      tiny_gzip(),
      tiny_7z(),
      tiny_mp3(),
      tiny_ogg(),
      tiny_mkv(),
      tiny_xz(),
      tiny_bzip2(),
      tiny_psd(),
      tiny_flac(),
      tiny_rtf(),
      tiny_pe(),
      tiny_icon(false),
      tiny_icon(true),
      tiny_rar(),
      tiny_rar5(),
      text("II*"),
      text("MM"),
      text("RIFF"),
      bytes({0x1F, 0x8B}),
      text("7z"),
      text("ID3"),
      text("OggS"),
      bytes({0x1A, 0x45, 0xDF}),
      bytes({0xFD, '7', 'z'}),
      text("BZh"),
      text("8BP"),
      text("fLa"),
      text("{\\rt"),
      bytes({0, 0, 1, 0}),
      bytes({0, 0, 2, 0}),
      text("Rar!"),
  };
  const std::size_t count = n / 24;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes& piece = pieces[rng() % pieces.size()];
    const std::size_t at = rng() % n;
    if (at + piece.size() <= n) std::copy(piece.begin(), piece.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The walked formats' specimens are longer than most pieces and would
  // rarely survive whole, or would lie inside a file carved before them: one
  // of each is placed last, near the start, at an odd offset.
  const Bytes walked = tiny_png() + tiny_jpeg() + tiny_gif() + tiny_bmp() + tiny_elf() + tiny_sqlite() +
                       tiny_tiff(false) + tiny_tiff(true) + tiny_webp() + tiny_wav() + tiny_avi() + tiny_gzip() +
                       tiny_7z() + tiny_mp3() + tiny_ogg() + tiny_mkv() + tiny_xz() + tiny_bzip2() + tiny_psd() +
                       tiny_flac() + tiny_rtf() + tiny_pe() + tiny_icon(false) + tiny_icon(true) + tiny_rar() +
                       tiny_rar5() + tiny_tar() + tiny_midi() + tiny_ps() + tiny_dos_eps();
  if (n > 2 * walked.size()) put(image, 1 + seed % 7, walked);
  return image;
}

struct Chunking {
  std::uint64_t chunk;
  std::uint64_t overlap;
};
// Small chunks put many edges into little data; {1024, 1000} scans every byte
// about 40 times at shifting chunk positions.
const Chunking kChunkings[] = {{64, 8}, {64, 16}, {100, 9}, {257, 0}, {1024, 1000}, {4096, 64}, {262'144, 4'096}};

TEST(ReferenceScan, RandomData) {
  for (std::uint32_t seed : {1U, 2U, 3U}) {
    const MemoryBlockSource source(random_bytes(30'000 + seed * 977, seed));
    for (const auto& c : kChunkings)
      expect_same_as_reference(source, c.chunk, c.overlap, "random " + std::to_string(seed));
    const MemoryBlockSource large(random_bytes(1'000'000 + seed, seed));
    expect_same_as_reference(large, 262'144, 4'096, "random 1 MB " + std::to_string(seed));
  }
}

TEST(ReferenceScan, DenseSignatures) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    const MemoryBlockSource source(dense_image(20'000 + seed * 131, seed));
    for (const auto& c : kChunkings)
      expect_same_as_reference(source, c.chunk, c.overlap, "dense " + std::to_string(seed));
  }
}

TEST(ReferenceScan, DenseSignaturesFindFiles) {
  // Guards the test above against comparing two empty lists: over its
  // images, every row finds a file. (In one image a file may lie inside a
  // larger one carved before it, and then it is not listed.)
  // The overlap holds the longest signature (SQLite's 16 bytes), wherever the chunk edges fall.
  std::set<std::string> types;
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    auto files = carve_source(MemoryBlockSource(dense_image(20'000 + seed * 131, seed)), CarveOptions{64, 16, {}});
    ASSERT_TRUE(files.has_value());
    // A subtype (the DOS binary EPS is always an EPS) counts for its row.
    for (const auto& f : *files) {
      const auto* subtype = data_recovery::file_carver::find_subtype(f.file_type);
      types.insert(subtype != nullptr ? std::string(subtype->parent) : f.file_type);
    }
  }
  std::set<std::string> all;
  for (const auto& format : carved_formats()) all.insert(std::string(format.name));
  EXPECT_EQ(types, all);
}

TEST(ReferenceScan, ShortReadsAndTinySources) {
  const Bytes image = dense_image(5'000, 9);
  TestSource source(image);
  source.cap = 50;
  for (const auto& c : kChunkings) expect_same_as_reference(source, c.chunk, c.overlap, "short reads");
  for (std::size_t n = 0; n <= 12; ++n) {
    const MemoryBlockSource tiny(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n)));
    expect_same_as_reference(tiny, 64, 8, "tiny " + std::to_string(n));
  }
}

// Floods: one header repeated over and over, alone or with footers after it,
// among it, or mixed with the other types' headers. Every candidate's search
// then runs over the same bytes as its neighbours', which is where shared
// searches and walks could go wrong.
Bytes repeated(const Bytes& piece, std::size_t n) {
  Bytes out;
  out.reserve(n + piece.size());
  while (out.size() < n) out.insert(out.end(), piece.begin(), piece.end());
  out.resize(n);
  return out;
}

// Each type's signature alone and the header a real file of the type starts with.
std::vector<std::pair<std::string, Bytes>> flood_headers() {
  Bytes ole = ole_header(9);
  put_le32(ole, 44, 1);  // one FAT sector, sector 0
  put_le32(ole, 76, 0);
  put_le32(ole, 48, 1);  // directory at sector 1
  return {
      {"png_signature", kPngSig},
      {"png_header", kPngSig + be32(13) + text("IHDR") + be32(256) + be32(256) + bytes({8, 6, 0, 0, 0}) +
                         bytes({0x5C, 0x72, 0xA8, 0x66})},
      {"jpeg_signature", kJpegSig},
      {"jpeg_header", kJpegSig + bytes({0xE0, 0x00, 0x10}) + text("JFIF") + bytes({0, 1, 1, 0, 0, 1, 0, 1, 0, 0})},
      {"pdf_signature", kPdfSig},
      {"pdf_header", text("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n")},
      {"zip_signature", kZipSig},
      {"zip_header",
       kZipSig + bytes({0x14, 0, 0, 0, 8, 0, 0, 0, 0x21, 0}) + filler(16, 0) + bytes({5, 0, 0, 0}) + text("a.txt")},
      {"mp4_ftyp_box", box(8, "ftyp")},
      {"mp4_header", be32(32) + text("ftypisom") + be32(0x200) + text("isomiso2avc1mp41")},
      {"ole_signature", kOleSig},
      {"ole_header", ole},
      {"ps_signature", text("%!PS-Adobe-")},
      {"ps_header", text("%!PS-Adobe-3.0\n%%Creator: groff\n%%Pages: 1\n")},
  };
}

// The footer or end that closes each flood's type.
Bytes closing_piece(const std::string& name) {
  // A PNG header's image data and end (after a signature alone, the image
  // header too); a JPEG header's frame, scan and end.
  if (name.starts_with("png")) {
    const Bytes rest = png_chunk("IDAT", Bytes(8, 0)) + png_chunk("IEND", {});
    return name == "png_signature" ? png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0})) + rest : rest;
  }
  if (name.starts_with("jpeg")) return jpeg_frame() + jpeg_scan() + bytes({0x00, 0xFF, 0xD9});
  if (name.starts_with("pdf")) return kPdfEnd;
  if (name.starts_with("zip")) return kZipEnd + filler(18, 0);
  if (name.starts_with("mp4")) return box(12, "mdat", 4);
  if (name.starts_with("ps")) return text("%%EOF\n");
  return filler(512, 0xFF);
}

std::vector<std::pair<std::string, Bytes>> flood_images(std::size_t n) {
  std::vector<std::pair<std::string, Bytes>> images;
  Bytes mixed_round;
  std::mt19937 rng(11);
  const auto headers = flood_headers();
  Bytes mixed_random;
  for (const auto& [name, header] : headers) {
    mixed_round = mixed_round + header;
    const Bytes end = closing_piece(name);
    images.emplace_back(name + " alone", repeated(header, n));
    // One end after the flood, right after a whole header: every candidate
    // reaches it, and the walk of the last one ends there.
    images.emplace_back(name + " then end", repeated(header, n - n % header.size()) + end + filler(40));
    // Ends among the flood, now and then, at odd places.
    Bytes among = repeated(header, n);
    for (std::size_t at = 300 + rng() % 200; at + end.size() < n; at += 700 + rng() % 900) put(among, at, end);
    images.emplace_back(name + " ends among", among);
    // Header and end over and over: small files, mostly identical.
    images.emplace_back(name + " with end", repeated(header + end, n));
    // The end cut off by the source's end: the last candidates cannot be read whole.
    images.emplace_back(
        name + " cut end",
        repeated(header, n) + Bytes(end.begin(), end.begin() + static_cast<std::ptrdiff_t>(end.size() / 2 + 1)));
  }
  images.emplace_back("mixed round", repeated(mixed_round, n));
  while (mixed_random.size() < n) {
    const auto& [name, header] = headers[rng() % headers.size()];
    mixed_random = mixed_random + header;
    if (rng() % 8 == 0) mixed_random = mixed_random + closing_piece(headers[rng() % headers.size()].first);
  }
  images.emplace_back("mixed random", mixed_random);
  // A box flood whose last box runs past the source's end: every walk fails.
  images.emplace_back("mp4 boxes cut", repeated(box(16, "ftyp", 8), n) + box(64, "mdat", 8));
  images.emplace_back("mp4 pairs cut", repeated(be32(16) + text("ftyp"), n) + box(64, "mdat", 8));
  return images;
}

TEST(ReferenceScan, HeaderFloods) {
  const Chunking chunkings[] = {{64, 8}, {257, 0}, {1024, 1000}, {4096, 64}, {262'144, 4'096}};
  for (const auto& [name, image] : flood_images(6'000)) {
    const MemoryBlockSource source(image);
    for (const auto& c : chunkings) expect_same_as_reference(source, c.chunk, c.overlap, name);
  }
}

TEST(ReferenceScan, HeaderFloodsFindFiles) {
  // Guards the test above against comparing empty lists: the floods closed by
  // a footer carve their type, and every type is carved from some flood.
  std::set<std::string> types;
  for (const auto& [name, image] : flood_images(6'000)) {
    auto files = carve_source(MemoryBlockSource(image), CarveOptions{1024, 64, {}});
    ASSERT_TRUE(files.has_value());
    if (name.ends_with("then end") && !name.starts_with("ole")) {
      EXPECT_FALSE(files->empty()) << name;
    }
    for (const auto& f : *files) types.insert(f.file_type);
  }
  EXPECT_EQ(types, (std::set<std::string>{"PNG", "JPEG", "PDF", "ZIP", "MP4", "OLE", "PS"}));
}

// Runs of the walked rows' headers. A candidate turned down on its own bytes
// is passed over together with the positions further on that repeat them, so
// the cases are a real file right after a run, inside one (the run repeats up
// to it) and between two, runs cut by the source's end, and runs whose
// candidates read into the file that follows.
struct WalkedSpecimen {
  std::string type;
  Bytes file;
};

std::vector<WalkedSpecimen> walked_specimens() {
  return {{"PNG", tiny_png()},       {"JPEG", tiny_jpeg()},   {"GIF", tiny_gif()},        {"BMP", tiny_bmp()},
          {"SQLITE", tiny_sqlite()}, {"ELF", tiny_elf()},     {"TIFF", tiny_tiff(false)}, {"TIFF", tiny_tiff(true)},
          {"WEBP", tiny_webp()},     {"WAV", tiny_wav()},     {"AVI", tiny_avi()},        {"GZIP", tiny_gzip()},
          {"7Z", tiny_7z()},         {"MP3", tiny_mp3()},     {"OGG", tiny_ogg()},        {"MKV", tiny_mkv()},
          {"XZ", tiny_xz()},         {"BZIP2", tiny_bzip2()}, {"PSD", tiny_psd()},        {"FLAC", tiny_flac()},
          {"RTF", tiny_rtf()},       {"PE", tiny_pe()},       {"ICO", tiny_icon(false)},  {"CUR", tiny_icon(true)},
          {"RAR", tiny_rar()},       {"RAR", tiny_rar5()},    {"TAR", tiny_tar()},        {"MIDI", tiny_midi()},
          {"EPS", tiny_dos_eps()}};
}

// What a run repeats: every row's signature where the row places it, zeros
// around it; and for each walked file its first half, and the file whole
// with its last byte changed, so that the walk fails only at its end.
std::vector<std::pair<std::string, Bytes>> run_pieces() {
  std::vector<std::pair<std::string, Bytes>> pieces;
  for (const auto& format : carved_formats()) {
    Bytes piece(std::max<std::size_t>(64, format.signature_at + format.signature.size()), 0);
    std::copy(format.signature.begin(), format.signature.end(),
              piece.begin() + static_cast<std::ptrdiff_t>(format.signature_at));
    pieces.emplace_back(std::string(format.name) + " signature", piece);
  }
  for (const auto& [type, file] : walked_specimens()) {
    pieces.emplace_back(type + " first half",
                        Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2 + 1)));
    Bytes spoilt = file;
    spoilt.back() ^= 0x5A;
    pieces.emplace_back(type + " last byte changed", spoilt);
  }
  return pieces;
}

// The real file that goes with a run: its own type's when there is one.
Bytes file_for(const std::string& piece_name) {
  for (const auto& [type, file] : walked_specimens()) {
    if (piece_name.starts_with(type + " ")) return file;
  }
  return tiny_gif();
}

std::vector<std::pair<std::string, Bytes>> run_images(std::size_t n) {
  std::vector<std::pair<std::string, Bytes>> images;
  for (const auto& [name, piece] : run_pieces()) {
    const Bytes file = file_for(name);
    const Bytes run = repeated(piece, n);
    images.emplace_back(name + " alone", run);
    images.emplace_back(name + " then file", run + file + filler(40));
    Bytes inside = run;
    put(inside, n / 2 + 3, file);
    images.emplace_back(name + " file inside", inside);
    images.emplace_back(name + " file between", run + file + run);
    images.emplace_back(name + " file first", file + run);
    // The run's last piece cut by the source's end.
    images.emplace_back(name + " cut", repeated(piece, n + piece.size() / 2));
  }
  return images;
}

TEST(ReferenceScan, RunsOfEveryRowsHeader) {
  const Chunking chunkings[] = {{257, 0}, {4096, 64}, {262'144, 4'096}};
  for (const auto& [name, image] : run_images(3'000)) {
    const MemoryBlockSource source(image);
    for (const auto& c : chunkings) expect_same_as_reference(source, c.chunk, c.overlap, name);
  }
}

TEST(ReferenceScan, RunsOfMixedPieces) {
  // Runs of one to three pieces repeated together, of random lengths, one
  // after another and cut anywhere, now and then a real file between them:
  // periods with several candidates, runs that end inside a piece, and a
  // repeat that changes period where a run ends.
  const auto pieces = run_pieces();
  const auto files = walked_specimens();
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    Bytes image;
    while (image.size() < 60'000) {
      Bytes unit;
      for (std::size_t k = 1 + rng() % 3; k > 0; --k) unit = unit + pieces[rng() % pieces.size()].second;
      image = image + repeated(unit, unit.size() * (2 + rng() % 60) + rng() % unit.size());
      if (rng() % 3 == 0) image = image + files[rng() % files.size()].file;
    }
    const MemoryBlockSource source(image);
    for (const auto& c : {Chunking{4096, 64}, Chunking{262'144, 4'096}}) {
      expect_same_as_reference(source, c.chunk, c.overlap, "mixed runs " + std::to_string(seed));
    }
  }
}

TEST(ReferenceScan, RunsOfEveryRowsHeaderFindTheFile) {
  // Guards the test above against comparing empty lists: the real file
  // after a run of a signature is found where it lies, whole.
  for (const auto& [name, piece] : run_pieces()) {
    if (!name.ends_with(" signature")) continue;
    const Bytes file = file_for(name);
    const std::size_t at = repeated(piece, 3'000).size();
    auto files =
        carve_source(MemoryBlockSource(repeated(piece, 3'000) + file + filler(40)), CarveOptions{4096, 64, {}});
    ASSERT_TRUE(files.has_value());
    const auto found = std::find_if(files->begin(), files->end(), [&](const CarvedFile& f) { return f.offset == at; });
    ASSERT_NE(found, files->end()) << name;
    EXPECT_EQ(found->size, file.size()) << name;
  }
}

// A run of PNG or JPEG headers longer than the type's limit, then what ends
// the last one: each header before it fails on the header after it, and the
// last carves. A run passed over must stop where the file comes within reach.
TEST(ReferenceScan, RunOfHeadersLongerThanTheLimit) {
  const auto headers = flood_headers();
  for (const std::string name : {"png_header", "jpeg_header"}) {
    const auto header = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
    ASSERT_NE(header, headers.end());
    const Bytes& piece = header->second;
    const std::uint64_t limit = name == "png_header" ? 20'971'520 : 15'728'640;
    const std::size_t count = static_cast<std::size_t>(limit / piece.size()) + 40'000;
    const Bytes end = closing_piece(name);
    const MemoryBlockSource source(repeated(piece, count * piece.size()) + end + filler(100));
    const auto files = carve_source(source, CarveOptions{});
    ASSERT_TRUE(files.has_value());
    ASSERT_EQ(files->size(), 1U) << name;
    EXPECT_EQ(files->front().offset, (count - 1) * piece.size()) << name;
    EXPECT_EQ(files->front().size, piece.size() + end.size()) << name;
  }
}

// A carve reads each byte of a run that holds no file a bounded number of
// times, whatever the header repeated: the chunks, the overlaps, the shared
// footer searches and a few candidates' reads per chunk, not a read for every
// candidate. (A run of files reads each file it carves. A run of RTF text
// headers is left out: each candidate's walk nests through the headers after
// it up to the depth limit, so the candidates within that reach of the run's
// end still walk that far each.)
TEST(ReferenceScan, RunsOfEveryRowsHeaderReadLittle) {
  constexpr std::size_t kRun = 2U << 20;
  std::size_t checked = 0;
  for (const auto& [name, piece] : run_pieces()) {
    if (name.starts_with("RTF ") && !name.ends_with(" signature")) continue;
    TestSource source(repeated(piece, kRun));
    const auto files = carve_source(source, CarveOptions{});
    ASSERT_TRUE(files.has_value());
    if (!files->empty()) continue;
    ++checked;
    EXPECT_LE(source.bytes_requested, 4 * kRun) << name;
    EXPECT_LE(source.reads, 2'000U) << name;
  }
  // Every row's signature run holds no file.
  EXPECT_GE(checked, carved_formats().size()) << "runs checked";
}

// Candidates that are no repeats of one another but whose walks lead into one
// long walk: JPEG headers whose APP1 segments all end where a chain of small
// segments begins that holds no image. The first walk through the chain leaves
// what it found on its way, so the later candidates do not walk it again: the
// carve reads the chain a few times, not once per candidate, and lists what
// the reference scan lists.
TEST(ReferenceScan, CandidatesWhoseWalksMeetReadTheirSharedWalkOnce) {
  constexpr std::size_t kChain = 65'600;
  constexpr std::size_t kSize = 3U << 20;
  for (const bool closed : {false, true}) {
    Bytes image(kChain, 0);
    std::size_t candidates = 0;
    for (std::size_t at = 64; at + 30 < kChain; at += 320, ++candidates) {
      const auto length = static_cast<int>(kChain - at - 4);
      put(image, at, bytes({0xFF, 0xD8, 0xFF, 0xE1, length >> 8, length & 0xFF}));
    }
    const Bytes comment = jpeg_segment(0xFE, {});
    while (image.size() < kSize) image.insert(image.end(), comment.begin(), comment.end());
    // Closed: a frame, a scan and an end, so the first candidate is a file
    // holding the others.
    if (closed) image = image + jpeg_frame() + jpeg_scan() + bytes({0xFF, 0xD9});
    TestSource source(image);
    const auto files = carve_source(source, CarveOptions{});
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), closed ? 1U : 0U);
    EXPECT_LE(source.bytes_requested, 8 * image.size()) << candidates << " candidates, closed " << closed;
    // The reference scan walks each candidate alone: over a shorter chain.
    if (!closed) {
      const MemoryBlockSource shorter(Bytes(image.begin(), image.begin() + 100'000));
      expect_same_as_reference(shorter, 262'144, 4'096, "meeting walks");
    }
  }
}

// Whether a signature pair of a row not in `skip` sits at p, straight from the table.
bool pair_sits(const Bytes& image, std::size_t n, std::size_t p, std::uint64_t skip) {
  const auto formats = carved_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const auto& f = formats[i];
    if ((skip & (std::uint64_t{1} << i)) != 0) continue;
    const std::size_t reach = f.signature_at == 0 ? 2 : f.signature_at + f.signature.size();
    if (p + reach <= n && image[p + f.signature_at] == f.signature[0] &&
        image[p + f.signature_at + 1] == f.signature[1]) {
      return true;
    }
  }
  return false;
}

// Every path of the pre-filter names the first position where a pair of the
// table sits, from every starting point, near both ends of the buffer, with
// the pairs of chosen rows left out.
TEST(SignatureScan, EveryPathFindsTheFirstPair) {
  const std::size_t rows = carved_formats().size();
  std::vector<std::uint64_t> skips{0, rows >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << rows) - 1, 0b1111, 0b0101};
  for (std::size_t i = 0; i < rows; ++i) skips.push_back(std::uint64_t{1} << i);
  for (std::uint32_t seed : {4U, 5U}) {
    const Bytes image = dense_image(3'000, seed);
    for (const std::uint64_t skip : skips) {
      const detail::PairFilter filter(detail::table_pairs(skip));
      for (std::size_t n : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{20}, std::size_t{21},
                            std::size_t{37}, std::size_t{38}, std::size_t{100}, image.size()}) {
        std::size_t want = n;
        for (std::size_t from = n + 1; from-- > 0;) {
          if (from < n && pair_sits(image, n, from, skip)) want = from;
          ASSERT_EQ(filter.next_scalar(image.data(), n, from), want) << n << " " << from << " " << skip;
          ASSERT_EQ(filter.next(image.data(), n, from), want) << n << " " << from << " " << skip;
#if defined(__x86_64__) || defined(__i386__)
          if (detail::ssse3_available()) {
            ASSERT_EQ(detail::next_candidate_ssse3(filter, image.data(), n, from), want) << n << " " << from;
          }
          if (detail::avx2_available()) {
            ASSERT_EQ(detail::next_candidate_avx2(filter, image.data(), n, from), want) << n << " " << from;
          }
#endif
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The committed fixture against the list of files placed in it.

struct TruthRow {
  std::string type;
  std::uint64_t offset;
  std::uint64_t size;
  std::string sha256;
  std::string listed;
};

std::vector<TruthRow> read_truth() {
  std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/images/damaged_disk.truth.tsv");
  std::vector<TruthRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TruthRow row;
    std::string offset, size;
    std::getline(fields, row.type, '\t');
    std::getline(fields, offset, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, row.sha256, '\t');
    std::getline(fields, row.listed, '\t');
    row.offset = std::stoull(offset);
    row.size = std::stoull(size);
    rows.push_back(row);
  }
  return rows;
}

const std::string kFixture = std::string(DR_SOURCE_DIR) + "/fixtures/images/damaged_disk.bin";

Bytes read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes{std::istreambuf_iterator<char>(in), {}};
}

TEST(Fixture, CarvesExactlyThePlacedFiles) {
  const auto truth = read_truth();
  ASSERT_GE(truth.size(), 7U);
  const Bytes before = read_whole(kFixture);
  const auto mtime_before = std::filesystem::last_write_time(kFixture);
  auto source = FileBlockSource::open(kFixture);
  ASSERT_TRUE(source.has_value()) << source.error().display();
  auto files = carve_source(*source, CarveOptions{});
  ASSERT_TRUE(files.has_value()) << files.error().display();

  std::vector<CarvedFile> expected;
  std::set<std::string> types;
  for (const auto& row : truth) {
    types.insert(row.type);
    if (row.listed == "yes") expected.push_back({row.type, row.sha256, row.offset, row.size, 1.0F, {}});
  }
  EXPECT_EQ(*files, expected);
  EXPECT_EQ(types, (std::set<std::string>{"PNG", "JPEG", "PDF", "ZIP", "MP4", "OLE"}));
  // The placed duplicate is really there, byte for byte, and really dropped.
  for (const auto& row : truth) {
    auto data = read_file_data(*source, row.offset, row.size);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data_recovery::core::sha256_hex(*data), row.sha256) << row.offset;
  }
  EXPECT_LT(expected.size(), truth.size());
  // The source is only read.
  EXPECT_EQ(read_whole(kFixture), before);
  EXPECT_EQ(std::filesystem::last_write_time(kFixture), mtime_before);
}

TEST(Fixture, SameAsReferenceScan) {
  auto source = FileBlockSource::open(kFixture);
  ASSERT_TRUE(source.has_value());
  for (const auto& c : {Chunking{262'144, 4'096}, Chunking{65'536, 512}, Chunking{16'384, 8}}) {
    expect_same_as_reference(*source, c.chunk, c.overlap, "fixture");
  }
}

TEST(Fixture, PrefixMovesEveryOffset) {
  const Bytes image = read_whole(kFixture);
  ASSERT_FALSE(image.empty());
  auto plain = carve_source(MemoryBlockSource(image), CarveOptions{});
  constexpr std::uint64_t kPrefix = 1'048'576;
  auto shifted = carve_source(MemoryBlockSource(filler(kPrefix, 0x00) + image), CarveOptions{});
  ASSERT_TRUE(plain && shifted);
  ASSERT_EQ(plain->size(), shifted->size());
  for (std::size_t i = 0; i < plain->size(); ++i) {
    CarvedFile moved = (*plain)[i];
    moved.offset += kPrefix;
    EXPECT_EQ((*shifted)[i], moved);
  }
}

}  // namespace
