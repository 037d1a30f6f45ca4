// The carver's length rules, chunking, de-duplication and failure handling on
// small hand-built sources.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../src/structure_walks.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;
using data_recovery::core::MemoryBlockSource;
using data_recovery::file_carver::carve_source;
using data_recovery::file_carver::carve_with_footer;
using data_recovery::file_carver::CarvedFile;
using data_recovery::file_carver::CarveOptions;
using data_recovery::file_carver::mp4_size;
using data_recovery::file_carver::ole_size;
using data_recovery::file_carver::read_file_data;

struct Found {
  std::string type;
  std::uint64_t offset;
  std::uint64_t size;
  friend bool operator==(const Found&, const Found&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << f.type << "@" << f.offset << "+" << f.size;
  }
};

std::vector<Found> summary(const std::vector<CarvedFile>& files) {
  std::vector<Found> out;
  for (const auto& f : files) out.push_back({f.file_type, f.offset, f.size});
  return out;
}

std::vector<Found> carve(const BlockSource& source, std::uint64_t chunk = 262'144, std::uint64_t overlap = 4'096) {
  auto result = carve_source(source, CarveOptions{chunk, overlap, {}});
  EXPECT_TRUE(result.has_value()) << result.error().display();
  if (!result) return {};
  for (const auto& f : *result) EXPECT_EQ(f.confidence, 1.0F);
  return summary(*result);
}

// ---------------------------------------------------------------------------
// Whole-source scans of small images, default chunking.

struct ScanCase {
  const char* name;
  Bytes image;
  std::vector<Found> expected;
};

std::vector<ScanCase> scan_cases() {
  const Bytes jpeg = tiny_jpeg();
  // A thumbnail in APP1, as EXIF keeps one, with its own end of image.
  const Bytes thumbnail = tiny_jpeg(jpeg_segment(0xE1, text("Exif") + bytes({0, 0}) + tiny_jpeg()));
  const Bytes ihdr = png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0}));
  Bytes png_no_end = kPngSig + ihdr + filler(20) + jpeg + filler(10);
  Bytes zip_short_tail = filler(5) + kZipSig + filler(10) + kZipEnd + filler(17);
  Bytes zip_full_tail = filler(5) + kZipSig + filler(10) + kZipEnd + filler(18);
  Bytes pdf = filler(3) + text("%PDF-1.4 body %%EO %%EOF") + text("\n%%EOF");
  Bytes twin = filler(10) + jpeg + filler(30) + jpeg + filler(5);
  Bytes mp4 =
      filler(7) + box(16, "ftyp", 8) + box(12, "moov", 4) + box(9, "mdat", 1) + bytes({0, 0, 0, 3}) + filler(12);
  return {
      {"empty", {}, {}},
      {"smallest_jpeg", jpeg, {{"JPEG", 0, 28}}},
      {"smallest_png", filler(2) + tiny_png(), {{"PNG", 2, 70}}},
      {"seven_bytes_hold_no_png", bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}), {}},
      {"jpeg_with_thumbnail_ends_at_its_own_end", thumbnail, {{"JPEG", 0, thumbnail.size()}}},
      {"png_without_end_scans_on", png_no_end, {{"JPEG", 53, 28}}},
      {"zip_record_cut_short", zip_short_tail, {}},
      {"zip_record_whole", zip_full_tail, {{"ZIP", 5, 36}}},
      {"pdf_ends_at_first_eof", pdf, {{"PDF", 3, 24}}},
      {"identical_files_listed_once", twin, {{"JPEG", 10, 28}}},
      {"mp4_box_walk", mp4, {{"MP4", 7, 37}}},
  };
}

class ScanTable : public testing::TestWithParam<ScanCase> {};

TEST_P(ScanTable, CarvesExactly) {
  const MemoryBlockSource source(GetParam().image);
  EXPECT_EQ(carve(source), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Carver, ScanTable, testing::ValuesIn(scan_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Carver, EmptySourceIsNotRead) {
  const TestSource source({});
  EXPECT_TRUE(carve(source).empty());
  EXPECT_EQ(source.reads, 0U);
}

TEST(Carver, RecordsDigestOfCarvedBytes) {
  const Bytes jpeg = tiny_jpeg();
  const MemoryBlockSource source(filler(9) + jpeg + filler(9));
  auto files = carve_source(source, CarveOptions{});
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 1U);
  EXPECT_EQ((*files)[0], (CarvedFile{"JPEG", data_recovery::core::sha256_hex(jpeg), 9, 28, 1.0F, {}}));
}

// ---------------------------------------------------------------------------
// Chunks, overlap and the advance.

TEST(CarverChunks, SignatureAcrossBoundaryIsSeenInNextChunk) {
  // Chunks of 64 bytes overlapping by 16 begin at 0, 48, 96, ...; a PNG whose
  // signature starts at 60 is cut by the first chunk's end and whole in the second.
  Bytes image = filler(200);
  put(image, 60, tiny_png());
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"PNG", 60, 70}}));
  // Without an overlap of 8 the signature is never seen whole.
  EXPECT_TRUE(carve(MemoryBlockSource(image), 64, 0).empty());
}

TEST(CarverChunks, FileInOverlapIsListedOnce) {
  Bytes image = filler(200);
  put(image, 50, tiny_jpeg());  // its signature in chunk 0 (0..63) and chunk 1 (48..111)
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"JPEG", 50, 28}}));
}

TEST(CarverChunks, FinalShorterChunkIsScanned) {
  Bytes image = filler(186);
  put(image, 158, tiny_jpeg());  // only the final chunk (144..185) holds its signature whole
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"JPEG", 158, 28}}));
}

TEST(CarverChunks, SourceOfExactlyOneChunkIsScannedAgainInItsOverlap) {
  // total - chunk_start == chunk_size is not the final chunk: a second chunk of
  // `overlap` bytes follows, where the file already carved is not tested again.
  Bytes image = filler(64);
  put(image, 36, tiny_jpeg());
  const TestSource source(image);
  EXPECT_EQ(carve(source, 64, 16), (std::vector<Found>{{"JPEG", 36, 28}}));
  // The chunk, the walk's one window and the data in the first chunk; in the
  // second only the chunk, as the file found again there was carved already.
  EXPECT_EQ(source.reads, 4U);
}

TEST(CarverChunks, CarvedBytesAreNotTestedInLaterChunksEither) {
  // A ZIP from 0 to 135 holds a JPEG at 80. The first chunk skips past it;
  // the second chunk (48..111) starts inside the ZIP and skips the rest of it.
  Bytes image = filler(200);
  put(image, 0, kZipSig);
  put(image, 80, tiny_jpeg());
  put(image, 114, kZipEnd);
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"ZIP", 0, 136}}));
  EXPECT_EQ(carve(MemoryBlockSource(image)), (std::vector<Found>{{"ZIP", 0, 136}}));
}

TEST(CarverChunks, ListFollowsTheSource) {
  // Chunk 0 (0..63) carves a PDF (0..104); chunk 1 (48..111) begins inside
  // it, passes over its JPEG at 60 and finds the JPEG at 106 after it.
  Bytes image = filler(200);
  put(image, 0, text("%PDF"));
  put(image, 60, tiny_jpeg());
  put(image, 100, text("%%EOF"));
  put(image, 106, tiny_jpeg({}, bytes({0x55})));
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"PDF", 0, 105}, {"JPEG", 106, 28}}));
}

// Files nested in a carved file: each container holds a small file of another
// type far enough in that chunks of 64 bytes (overlap 16) only reach it in a
// later chunk than the container's start. It is part of the container, not a
// find of its own, whatever the chunking; a file starting where the container
// ends is one.
struct NestCase {
  const char* name;
  Bytes container;  // placed at 0, with the inner file at 100
  std::string type;
};

// The inner file: a PNG, except in the PNG, which holds a JPEG.
Bytes inner_file(const std::string& container_type) { return container_type == "PNG" ? tiny_jpeg() : tiny_png(); }

std::vector<NestCase> nest_cases() {
  const auto with_end = [](Bytes head, const Bytes& end, std::size_t size) {
    put(head, 100, tiny_png());
    put(head, size - end.size(), end);
    return head;
  };
  Bytes ole = ole_header(9);
  put_le32(ole, 48, 0);  // directory at sector 0: the file is 1,024 bytes
  Bytes ole_file = ole + filler(512, 0);
  put(ole_file, 100, tiny_png());
  Bytes mp4 = box(16, "ftyp", 8) + box(284, "mdat", 276);
  put(mp4, 100, tiny_png());
  // The PNG's inner file lies in a chunk's data from byte 41 on, the JPEG's
  // in an APP1 segment's parameters from byte 6 on; both are 300 bytes long.
  const Bytes png = kPngSig + png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0})) +
                    png_chunk("tEXt", filler(59, 0) + tiny_jpeg() + filler(156, 0)) + png_chunk("IEND", {});
  const Bytes jpeg = tiny_jpeg(jpeg_segment(0xE1, filler(94, 0) + tiny_png() + filler(104, 0)));
  return {
      {"png_in_pdf", with_end(text("%PDF-1.4"), text("%%EOF"), 300), "PDF"},
      {"png_in_zip", with_end(kZipSig, kZipEnd + filler(18), 300), "ZIP"},
      {"jpeg_in_png", png, "PNG"},
      {"png_in_mp4", mp4, "MP4"},
      {"png_in_ole", ole_file, "OLE"},
      {"png_in_jpeg", jpeg, "JPEG"},
  };
}

TEST(CarverNesting, FileInsideCarvedFileIsPartOfIt) {
  for (const auto& c : nest_cases()) {
    const Bytes nested = inner_file(c.type);
    ASSERT_TRUE(std::equal(nested.begin(), nested.end(), c.container.begin() + 100)) << c.name;
    Bytes image = c.container;
    const std::uint64_t size = image.size();
    image = image + filler(50);
    put(image, size, nested);  // the same file again, right behind the container
    const std::string what = c.name;
    for (const auto& [chunk, overlap] :
         {std::pair<std::uint64_t, std::uint64_t>{64, 16}, {100, 9}, {1024, 1000}, {262'144, 4'096}}) {
      const std::vector<Found> expected = {{c.type, 0, size}, {c.type == "PNG" ? "JPEG" : "PNG", size, nested.size()}};
      EXPECT_EQ(carve(MemoryBlockSource(image), chunk, overlap), expected) << what << " " << chunk;
    }
  }
}

TEST(CarverNesting, UncarvedCandidateHoldsNothing) {
  // A PDF signature without %%EOF carves nothing, so the JPEG after it is a find.
  Bytes image = filler(300);
  put(image, 0, text("%PDF-1.4"));
  put(image, 100, tiny_jpeg());
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"JPEG", 100, 28}}));
}

TEST(CarverNesting, DuplicateContainerHoldsItsFilesToo) {
  // Two identical PDFs, each holding a JPEG: the second PDF is not listed (its
  // bytes are the first one's) and its JPEG is part of it all the same.
  Bytes pdf = text("%PDF-1.4") + filler(60) + tiny_jpeg() + filler(60) + text("%%EOF");
  const Bytes image = filler(10) + pdf + filler(30) + pdf + filler(10);
  EXPECT_EQ(carve(MemoryBlockSource(image), 64, 16), (std::vector<Found>{{"PDF", 10, pdf.size()}}));
}

TEST(CarverChunks, AdvanceAfterShortChunkUsesRequestedLength) {
  // The chunk read at 0 delivers 20 of 64 bytes.
  Bytes image = filler(120);
  put(image, 30, tiny_jpeg());
  put(image, 60, tiny_jpeg({}, bytes({0x55})));
  TestSource source(image);
  source.cap_at[0] = 20;
  // The next chunk starts where the short read stopped (less a signature's
  // length), so no byte goes unscanned.
  EXPECT_EQ(carve(source, 64, 16), (std::vector<Found>{{"JPEG", 30, 28}, {"JPEG", 60, 28}}));
}

TEST(CarverChunks, ChunkReadOfZeroBytesEndsQuietly) {
  Bytes image = filler(200);
  put(image, 10, tiny_jpeg());
  put(image, 150, tiny_jpeg({}, bytes({0x55})));
  TestSource source(image);
  source.cap_at[96] = 0;  // the third chunk
  EXPECT_EQ(carve(source, 64, 16), (std::vector<Found>{{"JPEG", 10, 28}}));
}

TEST(CarverChunks, FailedChunkReadIsSkippedAndComeBackTo) {
  Bytes image = filler(200);
  put(image, 10, tiny_jpeg());
  put(image, 60, tiny_jpeg({}, bytes({0x55})));
  TestSource source(image);
  // Only the first read at 48 (the chunk read) fails; the sector retries later succeed.
  source.deliver = [&source](std::uint64_t, std::size_t) -> std::optional<std::size_t> {
    if (source.reads > 2) source.fail_at.clear();
    return std::nullopt;
  };
  source.fail_at.insert(48);
  EXPECT_EQ(carve(source, 64, 16), (std::vector<Found>{{"JPEG", 10, 28}, {"JPEG", 60, 28}}));
}

TEST(CarverChunks, ShortReadOfCandidateDropsOnlyThatCandidate) {
  Bytes image = filler(100);
  put(image, 10, tiny_jpeg());
  put(image, 40, tiny_jpeg({}, bytes({0x55})));
  TestSource source(image);
  // The data read of the file at 10 (28 bytes) comes back short; its walk's
  // window, a longer read at the same offset, does not.
  source.deliver = [](std::uint64_t offset, std::size_t length) -> std::optional<std::size_t> {
    if (offset == 10 && length == 28) return 27;
    return std::nullopt;
  };
  EXPECT_EQ(carve(source), (std::vector<Found>{{"JPEG", 40, 28}}));
}

TEST(CarverChunks, OverlapNotBelowChunkSizeIsRefused) {
  const MemoryBlockSource source(filler(100));
  for (const auto& [chunk, overlap] : {std::pair<std::uint64_t, std::uint64_t>{64, 64}, {64, 100}, {0, 0}}) {
    auto result = carve_source(source, CarveOptions{chunk, overlap, {}});
    ASSERT_FALSE(result.has_value()) << chunk << "/" << overlap;
    EXPECT_EQ(result.error().display(), "I/O error: Invalid argument");
  }
}

TEST(CarverChunks, ProgressOnlyObserves) {
  Bytes image = random_bytes(5000, 7);
  put(image, 1000, tiny_jpeg());
  const MemoryBlockSource source(image);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  CarveOptions watched{512, 64, [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }};
  auto with = carve_source(source, watched);
  auto without = carve_source(source, CarveOptions{512, 64, {}});
  ASSERT_TRUE(with && without);
  EXPECT_EQ(*with, *without);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].first, calls[i].first);
}

// ---------------------------------------------------------------------------
// Footer search: windows and limits.

TEST(FooterSearch, FooterAcrossWindowBoundaryIsFound) {
  // The first window is [0, 131072); a footer starting 3 bytes before its end
  // is found in the second window, which begins L bytes early.
  constexpr std::uint64_t kWindow = 131'072;
  for (std::uint64_t at : {kWindow - 8, kWindow - 7, kWindow - 3, kWindow - 1, kWindow, 2 * kWindow - 12}) {
    SparseSource source(3 * kWindow, 0x11);
    source.place(at, kPngEnd);
    auto hit = carve_with_footer(source, 0, kPngEnd, 8, 20'971'520);
    ASSERT_TRUE(hit.has_value()) << at;
    EXPECT_EQ(hit->first, at + 8) << at;
    EXPECT_EQ(hit->second, 1.0F);
  }
}

TEST(FooterSearch, FooterMustLieWithinLimitAndSource) {
  struct Row {
    std::uint64_t footer_at;  // from the start
    std::uint64_t max_len;
    std::uint64_t base;
    std::optional<std::uint64_t> size;
  };
  const Bytes footer = kZipEnd;
  for (const Row& row : {Row{96, 100, 22, 118}, Row{97, 100, 22, std::nullopt}, Row{0, 4, 4, 4},
                         Row{0, 3, 4, std::nullopt}, Row{1000, 1004, 8, 1008}}) {
    SparseSource source(5000, 0x11);
    source.place(100 + row.footer_at, footer);
    auto hit = carve_with_footer(source, 100, footer, row.base, row.max_len);
    EXPECT_EQ(hit ? std::optional(hit->first) : std::nullopt, row.size) << row.footer_at << "/" << row.max_len;
  }
  // The source's end bounds the search as the limit does.
  SparseSource tail(104, 0x11);
  tail.place(100, footer);
  EXPECT_EQ(carve_with_footer(tail, 90, footer, 22, 1000), (std::pair<std::uint64_t, float>{32, 1.0F}));
  EXPECT_FALSE(carve_with_footer(tail, 101, footer, 22, 1000).has_value());
  EXPECT_FALSE(carve_with_footer(tail, 104, footer, 22, 1000).has_value());
}

TEST(FooterSearch, FailedOrShortWindowEndsSearch) {
  Bytes image = filler(300'000);
  put(image, 200'000, kJpegEnd);
  TestSource source(image);
  source.cap_at[10] = 131'071;  // the first window comes back one byte short
  EXPECT_FALSE(carve_with_footer(source, 10, kJpegEnd, 2, 15'728'640).has_value());
  source.cap_at.clear();
  EXPECT_EQ(carve_with_footer(source, 10, kJpegEnd, 2, 15'728'640), (std::pair<std::uint64_t, float>{199'992, 1.0F}));
  source.fail_at.insert(10 + 131'072 - 2);  // the second window
  EXPECT_FALSE(carve_with_footer(source, 10, kJpegEnd, 2, 15'728'640).has_value());
}

TEST(FooterSearch, FormatLimitsBoundCarvedFiles) {
  struct Row {
    Bytes signature;
    Bytes footer;
    std::uint64_t limit;
    std::uint64_t base;
    const char* type;
  };
  for (const Row& row :
       {Row{text("%PDF"), text("%%EOF"), 52'428'800, 5, "PDF"}, Row{kZipSig, kZipEnd, 52'428'800, 22, "ZIP"}}) {
    const std::uint64_t start = 1000;
    const std::uint64_t last_fit = start + row.limit - row.footer.size();  // footer ends at the limit
    // The data read of a carved file needs the source to hold it, so these
    // run on footer searches and stop short of hashing 50 MiB.
    SparseSource fits(last_fit + 64, 0x11);
    fits.place(start, row.signature);
    fits.place(last_fit, row.footer);
    auto hit = carve_with_footer(fits, start, row.footer, row.base, row.limit);
    ASSERT_TRUE(hit.has_value()) << row.type;
    EXPECT_EQ(hit->first, row.limit - row.footer.size() + row.base) << row.type;

    SparseSource beyond(last_fit + 64, 0x11);
    beyond.place(start, row.signature);
    beyond.place(last_fit + 1, row.footer);
    EXPECT_FALSE(carve_with_footer(beyond, start, row.footer, row.base, row.limit).has_value()) << row.type;
  }
}

// ---------------------------------------------------------------------------
// JPEG marker walk and PNG chunk walk.

struct WalkCase {
  const char* name;
  Bytes file;  // placed after 5 bytes of filler, with 10 more behind it
  std::optional<std::uint64_t> size;
};

std::vector<WalkCase> jpeg_cases() {
  const Bytes soi = bytes({0xFF, 0xD8});
  const Bytes eoi = bytes({0xFF, 0xD9});
  const Bytes progressive = soi + jpeg_segment(0xC2, bytes({8, 0, 1, 0, 1, 1, 1, 0x11, 0})) + jpeg_scan() +
                            bytes({0x01}) + jpeg_segment(0xC4, filler(17, 0)) + jpeg_scan() + bytes({0x02}) + eoi;
  return {
      {"smallest", tiny_jpeg(), 28},
      {"fill_bytes_before_a_marker", tiny_jpeg(bytes({0xFF, 0xFF})), 30},
      {"standalone_markers", tiny_jpeg(bytes({0xFF, 0x01, 0xFF, 0xD0})), 32},
      {"stuffed_bytes_and_restarts_in_the_scan", tiny_jpeg({}, bytes({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56})), 34},
      {"progressive_scans", progressive, progressive.size()},
      {"end_of_image_inside_a_comment", tiny_jpeg(jpeg_segment(0xFE, eoi)), 34},
      {"thumbnail_in_app1", tiny_jpeg(jpeg_segment(0xE1, text("Exif") + bytes({0, 0}) + tiny_jpeg())), 66},
      {"no_marker_after_the_start", soi + bytes({0x12}) + tiny_jpeg(), std::nullopt},
      {"marker_code_zero", tiny_jpeg(bytes({0xFF, 0x00})), std::nullopt},
      {"reserved_marker", tiny_jpeg(bytes({0xFF, 0x02, 0, 2})), std::nullopt},
      {"second_start_of_image", tiny_jpeg(soi), std::nullopt},
      {"length_below_two", tiny_jpeg(bytes({0xFF, 0xE0, 0, 1})), std::nullopt},
      {"segment_past_the_source", soi + bytes({0xFF, 0xE0, 0, 40}) + filler(20), std::nullopt},
      {"scan_before_the_frame", soi + jpeg_scan() + bytes({0}) + jpeg_frame() + jpeg_scan() + eoi, std::nullopt},
      {"no_scan", soi + jpeg_frame() + eoi, std::nullopt},
      {"frame_counts_two_components_for_one",
       soi + jpeg_segment(0xC0, bytes({8, 0, 1, 0, 1, 2, 1, 0x11, 0})) + jpeg_scan() + bytes({0}) + eoi, std::nullopt},
      {"scan_of_no_component", soi + jpeg_frame() + jpeg_segment(0xDA, bytes({0, 0, 0x3F, 0})) + eoi, std::nullopt},
      {"no_end_of_image", soi + jpeg_frame() + jpeg_scan() + filler(30, 0), std::nullopt},
  };
}

std::vector<WalkCase> png_cases() {
  const Bytes ihdr = png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0}));
  const Bytes iend = png_chunk("IEND", {});
  Bytes bad_crc = tiny_png();
  bad_crc[8 + 25 + 8 + 13] ^= 0x01;  // the IDAT's CRC
  Bytes data_changed = tiny_png();
  data_changed[8 + 25 + 8] ^= 0x01;  // the IDAT's first data byte
  return {
      {"smallest", tiny_png(), 70},
      {"ancillary_chunk", kPngSig + ihdr + png_chunk("tEXt", text(std::string_view("Comment\0x", 9))) + iend,
       8 + 25 + 21 + 12},
      {"crc_wrong", bad_crc, std::nullopt},
      {"data_under_the_crc_changed", data_changed, std::nullopt},
      {"header_not_first", kPngSig + png_chunk("tEXt", text("a")) + ihdr + iend, std::nullopt},
      {"header_of_twelve_bytes", kPngSig + png_chunk("IHDR", filler(12, 1)) + iend, std::nullopt},
      {"type_not_letters", kPngSig + ihdr + png_chunk("ID4T", {}) + iend, std::nullopt},
      {"length_past_two_to_the_31", kPngSig + ihdr + be32(0x8000'0000) + text("IDAT") + filler(8) + iend, std::nullopt},
      {"chunk_past_the_source", kPngSig + ihdr + be32(1'000) + text("IDAT") + filler(8), std::nullopt},
      {"no_end_chunk", kPngSig + ihdr + png_chunk("IDAT", filler(3)), std::nullopt},
      {"end_chunk_with_data", kPngSig + ihdr + png_chunk("IEND", bytes({0})), std::nullopt},
  };
}

class JpegWalk : public testing::TestWithParam<WalkCase> {};
class PngWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(JpegWalk, Sizes) {
  const MemoryBlockSource source(filler(5) + GetParam().file + filler(10, 0x00));
  EXPECT_EQ(data_recovery::file_carver::detail::jpeg_size(source, 5), GetParam().size);
}
TEST_P(PngWalk, Sizes) {
  const MemoryBlockSource source(filler(5) + GetParam().file + filler(10, 0x00));
  EXPECT_EQ(data_recovery::file_carver::detail::png_size(source, 5), GetParam().size);
}
INSTANTIATE_TEST_SUITE_P(Walks, JpegWalk, testing::ValuesIn(jpeg_cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Walks, PngWalk, testing::ValuesIn(png_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A JPEG ends within 15 MiB of its start and a PNG within 20 MiB: a file
// that ends right at the limit is carved, one a byte longer is not.
TEST(WalkLimits, FileEndingAtTheLimitIsCarvedOneByteLongerIsNot) {
  constexpr std::uint64_t kJpegLimit = 15'728'640;
  constexpr std::uint64_t kPngLimit = 20'971'520;
  for (const std::uint64_t longer : {0U, 1U}) {
    const Bytes jpeg = tiny_jpeg({}, Bytes(kJpegLimit - 27 + longer, 0x00));
    ASSERT_EQ(jpeg.size(), kJpegLimit + longer);
    const MemoryBlockSource jpeg_source(jpeg + filler(4));
    EXPECT_EQ(data_recovery::file_carver::detail::jpeg_size(jpeg_source, 0),
              longer == 0 ? std::optional(kJpegLimit) : std::nullopt);

    // Nineteen 1 MiB chunks of one CRC, then one that makes up the rest.
    const Bytes mib = png_chunk("IDAT", Bytes(1U << 20, 0x00));
    Bytes png = kPngSig + png_chunk("IHDR", be32(1) + be32(1) + bytes({8, 0, 0, 0, 0}));
    for (int i = 0; i < 19; ++i) png = png + mib;
    png = png + png_chunk("IDAT", Bytes(kPngLimit - png.size() - 24 + longer, 0x00)) + png_chunk("IEND", {});
    ASSERT_EQ(png.size(), kPngLimit + longer);
    const MemoryBlockSource png_source(png + filler(4));
    EXPECT_EQ(data_recovery::file_carver::detail::png_size(png_source, 0),
              longer == 0 ? std::optional(kPngLimit) : std::nullopt);
  }
}

// The JPEG walks of a scan share the steps they pass: candidates whose
// segments all lead into one long chain of segments learn its end from the
// first walk through it. Shared or alone, every candidate's size is the same,
// in the scan's order and against it: chains that end the file, that fail,
// that run past the source's end, and longer ones than the limit, so that the
// early candidates' walks stop at their limits and the later ones end.
TEST(JpegWalkShared, AgreesWithTheWalkOfEachCandidateAlone) {
  namespace detail = data_recovery::file_carver::detail;
  constexpr std::size_t kChain = 65'600;  // where every candidate's APP1 leads
  constexpr std::uint64_t kLimit = 15'728'640;
  // The chain has no frame header: only the candidates with their own end.
  const Bytes frame_and_scan = jpeg_scan() + bytes({0x12, 0xFF, 0x00, 0x34});
  struct Case {
    const char* name;
    std::size_t segment;  // the chain's segments' length
    std::size_t chain;    // and the chain's
    Bytes tail;           // what follows the chain
    std::size_t cut = 0;  // bytes of the source cut off behind the tail
  };
  const Case cases[] = {
      {"short_chain_ends", 4, 60'000, frame_and_scan + bytes({0xFF, 0xD9})},
      {"short_chain_fails", 4, 60'000, frame_and_scan + bytes({0xFF, 0x02})},
      {"chain_runs_past_the_source", 9, 60'000, jpeg_segment(0xFE, filler(100, 0)), 50},
      {"chain_longer_than_the_limit_ends", 1'000, kLimit - 30'000, frame_and_scan + bytes({0xFF, 0xD9})},
      {"chain_longer_than_the_limit_fails", 1'000, kLimit - 30'000, frame_and_scan + bytes({0xFF, 0x00})},
  };
  for (const auto& c : cases) {
    Bytes image(kChain, 0);
    std::vector<std::uint64_t> starts;
    // Every third candidate has a frame header before its APP1, so its steps
    // in the chain are met in a state of their own, and only those can end.
    for (std::size_t at = 64, k = 0; at + 30 < kChain; at += 1'600, ++k) {
      const Bytes head = bytes({0xFF, 0xD8}) + (k % 3 == 0 ? jpeg_frame() : Bytes{});
      const auto length = static_cast<int>(kChain - (at + head.size()) - 2);
      put(image, at, head + bytes({0xFF, 0xE1, length >> 8, length & 0xFF}));
      starts.push_back(at);
    }
    const Bytes segment = jpeg_segment(0xFE, filler(c.segment - 4, 0));
    image.reserve(kChain + c.chain + segment.size() + c.tail.size());
    while (image.size() < kChain + c.chain) image.insert(image.end(), segment.begin(), segment.end());
    image = image + c.tail;
    image.resize(image.size() - c.cut);
    const MemoryBlockSource source(image);
    detail::WalkMemo memo;
    std::size_t files = 0;
    for (const std::uint64_t start : starts) {
      const auto alone = detail::jpeg_size(source, start);
      ASSERT_EQ(detail::jpeg_size_shared(source, start, memo), alone) << c.name << " at " << start;
      if (alone) ++files;
    }
    // Candidates met again in the other order, as a chunk's overlap does,
    // and in that order only, where the first walks are the later
    // candidates' and the early ones meet ends beyond their limits.
    detail::WalkMemo backwards;
    for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
      const auto alone = detail::jpeg_size(source, *it);
      ASSERT_EQ(detail::jpeg_size_shared(source, *it, memo), alone) << c.name << " back at " << *it;
      ASSERT_EQ(detail::jpeg_size_shared(source, *it, backwards), alone) << c.name << " backwards at " << *it;
    }
    // The cases that end the file carve it from some candidates and not others.
    const bool ends = c.tail.back() == 0xD9;
    EXPECT_EQ(files != 0, ends) << c.name;
    if (ends && kChain + c.chain > kLimit) {
      EXPECT_LT(files, starts.size()) << c.name;  // the early ones reach the end past their limit
    }
  }
}

// ---------------------------------------------------------------------------
// MP4 box walk.

TEST(Mp4Walk, Sizes) {
  struct Row {
    const char* name;
    Bytes file;
    std::optional<std::uint64_t> size;
  };
  const Bytes tail = bytes({0, 0, 0, 0, 0, 0, 0, 0}) + filler(16, 0x00);
  const std::vector<Row> rows = {
      {"three_boxes", box(16, "ftyp", 8) + box(8, "free") + box(12, "mdat", 4) + tail, 36},
      {"first_box_below_eight", box(7, "ftyp", 8) + tail, std::nullopt},
      {"type_with_space_and_digit", box(16, "ftyp", 8) + box(12, "a 1Z", 4) + tail, 28},
      {"walk_stops_at_bad_type", box(16, "ftyp", 8) + box(12, "m\x01ov", 4) + tail, 16},
      {"sixty_four_bit_size", box(16, "ftyp", 8) + be32(1) + text("mdat") + be64(40) + filler(24, 0) + tail, 56},
      {"last_box_crosses_source_end", box(16, "ftyp", 8) + box(4000, "mdat", 8), 4016},
  };
  for (const Row& row : rows) {
    const MemoryBlockSource source(filler(5) + row.file);
    EXPECT_EQ(mp4_size(source, 5), row.size) << row.name;
  }
  // Not an ftyp box, or the 8 bytes cannot be read: no MP4.
  const MemoryBlockSource moov(box(16, "moov", 8) + tail);
  EXPECT_FALSE(mp4_size(moov, 0).has_value());
  const MemoryBlockSource short_source(text("1234fty"));
  EXPECT_FALSE(mp4_size(short_source, 0).has_value());
}

TEST(Mp4Walk, HeaderInLastSixteenBytesEndsWalk) {
  // The second box header starts 12 bytes before the source's end: its 16-byte
  // read falls outside the source, so the walk ends before it.
  const Bytes file = box(16, "ftyp", 8) + box(12, "moov", 4);
  EXPECT_EQ(mp4_size(MemoryBlockSource(file), 0), 16U);
  // With 4 more bytes the header is readable and the box counts.
  EXPECT_EQ(mp4_size(MemoryBlockSource(file + filler(4, 0)), 0), 28U);
}

TEST(Mp4Walk, UndeliveredHeaderBytesReadAsZeros) {
  // A 64-bit size lies in bytes 8..15 of the header; when the source delivers
  // only 8 bytes the size reads as 0 and the walk ends with nothing accepted.
  const Bytes file = be32(1) + text("ftyp") + be64(24) + filler(8, 0) + filler(16, 0);
  EXPECT_EQ(mp4_size(MemoryBlockSource(file), 0), 24U);
  TestSource eight(file);
  eight.cap = 8;
  EXPECT_FALSE(mp4_size(eight, 0).has_value());
}

TEST(Mp4Walk, LimitBoundsWhereBoxesBegin) {
  constexpr std::uint64_t kLimit = 104'857'600;
  // Boxes up to the limit: one box ending exactly there stops the walk there;
  // a box starting just before it is counted whole beyond it.
  SparseSource exact(kLimit + 1000, 0x00);
  exact.place(0, box(16, "ftyp", 8));
  exact.place(16, be32(kLimit - 16) + text("mdat"));
  exact.place(kLimit, box(100, "free"));
  EXPECT_EQ(mp4_size(exact, 0), kLimit);

  SparseSource crossing(kLimit + 1000, 0x00);
  crossing.place(0, box(16, "ftyp", 8));
  crossing.place(16, be32(kLimit - 24) + text("mdat"));
  crossing.place(kLimit - 8, box(500, "free"));
  EXPECT_EQ(mp4_size(crossing, 0), kLimit + 492);
}

TEST(Mp4Walk, ManyTinyBoxesStayCheap) {
  // 8-byte boxes all the way: one header per 8 bytes, bounded by the source.
  Bytes file = box(16, "ftyp", 8);
  const Bytes free_box = box(8, "free");
  for (int i = 0; i < 200'000; ++i) file.insert(file.end(), free_box.begin(), free_box.end());
  file.resize(file.size() + 16, 0);
  TestSource source(file);
  EXPECT_EQ(mp4_size(source, 0), 16U + 8U * 200'000U);
  EXPECT_LT(source.reads, 1'000U);
}

TEST(Mp4Walk, CarvedWhenDataIsWhole) {
  const Bytes file = box(16, "ftyp", 8) + box(8, "free");
  const Bytes cut = box(16, "ftyp", 8) + box(4000, "mdat", 40);
  EXPECT_EQ(carve(MemoryBlockSource(filler(3) + file + filler(30, 0))), (std::vector<Found>{{"MP4", 3, 24}}));
  EXPECT_TRUE(carve(MemoryBlockSource(filler(3) + cut + filler(30, 0))).empty());
}

// ---------------------------------------------------------------------------
// OLE compound-file sizing.

std::optional<std::uint64_t> ole_at(const Bytes& file, std::size_t prefix = 3) {
  return ole_size(MemoryBlockSource(filler(prefix) + file), prefix);
}

TEST(OleSizing, SectorShiftOutsideNineToTwelveIsNotOle) {
  for (std::uint16_t shift : {0, 8, 13, 16})
    EXPECT_FALSE(ole_at(ole_header(shift) + filler(8192)).has_value()) << shift;
  for (std::uint16_t shift : {9, 10, 11, 12}) {
    EXPECT_EQ(ole_at(ole_header(shift) + filler(8192)), (1U << shift) + 512U) << shift;
  }
}

TEST(OleSizing, MinimalHeaderIsOneSectorAndCarvedWhenHeld) {
  EXPECT_EQ(ole_at(ole_header(9) + filler(600)), 1024U);
  EXPECT_EQ(carve(MemoryBlockSource(filler(3) + ole_header(9) + filler(512))), (std::vector<Found>{{"OLE", 3, 1024}}));
  EXPECT_TRUE(carve(MemoryBlockSource(filler(3) + ole_header(9) + filler(511))).empty());
  // A bad signature is no OLE, whatever follows.
  Bytes bad = ole_header(9);
  bad[7] = 0xE2;
  EXPECT_FALSE(ole_at(bad + filler(600)).has_value());
}

TEST(OleSizing, FatSectorsDirectoryAndMiniFatSetLastSector) {
  // One FAT sector (sector 2) listing sectors 0..5 in use, sector 6 free, and
  // a chain value pointing at sector 9.
  Bytes h = ole_header(9);
  put_le32(h, 44, 1);
  put_le32(h, 76, 2);
  Bytes sectors(512 * 12, 0xFF);
  for (std::uint32_t j = 0; j < 6; ++j) put_le32(sectors, 512 * 2 + 4 * j, 0xFFFFFFFE);
  put_le32(sectors, 512 * 2 + 4 * 3, 9);
  EXPECT_EQ(ole_at(h + sectors), (9U + 1U) * 512U + 512U);

  // The directory start raises the last sector; a marker value does not.
  Bytes dir = h;
  put_le32(dir, 48, 11);
  EXPECT_EQ(ole_at(dir + sectors), 12U * 512U + 512U);
  put_le32(dir, 48, 0xFFFFFFFA);
  EXPECT_EQ(ole_at(dir + sectors), 10U * 512U + 512U);
  Bytes mini = h;
  put_le32(mini, 60, 10);
  EXPECT_EQ(ole_at(mini + sectors), 11U * 512U + 512U);

  // Only the first `number of FAT sectors` list entries count.
  Bytes unused = h;
  put_le32(unused, 44, 0);
  EXPECT_EQ(ole_at(unused + sectors), 1024U);

  // An unreadable FAT sector is passed over; its number still counts.
  Bytes far = ole_header(9);
  put_le32(far, 44, 1);
  put_le32(far, 76, 40);
  EXPECT_EQ(ole_at(far + filler(512)), 41U * 512U + 512U);
}

TEST(OleSizing, DifatChainAddsFatSectorsAndItsOwnSectors) {
  // Header lists no FAT sector; DIFAT sector 3 lists FAT sector 1 and ends the
  // chain. FAT sector 1 marks sectors 0..4 in use.
  Bytes h = ole_header(9);
  put_le32(h, 44, 1);
  put_le32(h, 68, 3);
  put_le32(h, 72, 1);
  Bytes sectors(512 * 8, 0xFF);
  put_le32(sectors, 512 * 3, 1);
  put_le32(sectors, 512 * 3 + 508, 0xFFFFFFFE);
  for (std::uint32_t j = 0; j < 5; ++j) put_le32(sectors, 512 * 1 + 4 * j, 0xFFFFFFFE);
  EXPECT_EQ(ole_at(h + sectors), 5U * 512U + 512U);

  // The DIFAT sector's own number raises the last sector.
  Bytes high = h;
  put_le32(high, 68, 7);
  Bytes moved = sectors;
  std::fill(moved.begin() + 512 * 3, moved.begin() + 512 * 4, 0xFF);
  put_le32(moved, 512 * 7, 1);
  put_le32(moved, 512 * 7 + 508, 0xFFFFFFFE);
  EXPECT_EQ(ole_at(high + moved), 8U * 512U + 512U);

  // A DIFAT count of 0 means no chain is followed at all.
  Bytes none = h;
  put_le32(none, 72, 0);
  EXPECT_EQ(ole_at(none + sectors), 1024U);
}

TEST(OleSizing, CyclicDifatChainEnds) {
  // DIFAT sector 1 points back at itself and claims four billion sectors.
  Bytes h = ole_header(9);
  put_le32(h, 44, 0xFFFFFFFF);
  put_le32(h, 68, 1);
  put_le32(h, 72, 0xFFFFFFFF);
  Bytes sectors(512 * 2, 0xFF);
  put_le32(sectors, 512 + 508, 1);
  put_le32(sectors, 512, 0);  // FAT sector 0: all free
  EXPECT_EQ(ole_at(h + sectors), 2U * 512U + 512U);
}

TEST(OleSizing, SizeIsCappedAtThirtyMebibytes) {
  for (std::uint16_t shift : {9, 10, 12}) {
    Bytes h = ole_header(shift);
    put_le32(h, 48, 0xFFFFFFF0);  // a directory start far beyond any file
    EXPECT_EQ(ole_at(h + filler(1U << shift)), 31'457'280U) << shift;
  }
  // Just under the cap, 1024-byte sectors: 30,719 sectors make 31,456,256 bytes.
  Bytes h = ole_header(10);
  put_le32(h, 48, 30'718);
  EXPECT_EQ(ole_at(h + filler(1024)), 30'719U * 1024U + 512U);
  put_le32(h, 48, 30'719);
  EXPECT_EQ(ole_at(h + filler(1024)), 31'457'280U);
}

// ---------------------------------------------------------------------------
// Exact reads.

TEST(ReadFileData, ExactLengthOrError) {
  TestSource source(text("0123456789"));
  auto whole = read_file_data(source, 2, 5);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, text("23456"));

  struct Row {
    std::uint64_t offset;
    std::uint64_t length;
    const char* message;
  };
  for (const Row& row :
       {Row{0, 0, "read buffer must not be empty"},
        Row{8, 3, "read range is outside source: offset=8, length=3, size=10"},
        Row{UINT64_MAX, 2, "read range overflows u64: offset=18446744073709551615, length=2"},
        Row{0, UINT64_MAX / 2, "read range is outside source: offset=0, length=9223372036854775807, size=10"}}) {
    auto r = read_file_data(source, row.offset, row.length);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), row.message);
  }
  source.cap = 4;
  auto cut = read_file_data(source, 0, 5);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().display(), "I/O error: read shorter than expected");
}

}  // namespace
