// The formats sized by a structure walk and the subtypes of the containers,
// on real files made by real tools (scripts/fixtures/carver_formats.sh and
// carver_containers.sh): each comes back byte for byte from filler, at an
// aligned and an unaligned offset, and its format's own decoder accepts the
// carved bytes; cut or damaged, it is not listed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <string>

#include "../src/signature_scan.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/file_carver/formats.hpp"
#include "test_sources.hpp"

namespace {

using namespace carver_test;
using data_recovery::core::MemoryBlockSource;
using data_recovery::file_carver::carve_source;
using data_recovery::file_carver::CarvedFile;
using data_recovery::file_carver::CarveOptions;

// A file of fixtures/carver_formats, or, named "disk:OFFSET:SIZE", one of
// the files placed in fixtures/images/damaged_disk.bin (its truth table
// gives where).
Bytes specimen(const std::string& name) {
  if (name.starts_with("disk:")) {
    const std::size_t colon = name.find(':', 5);
    const auto offset = static_cast<std::ptrdiff_t>(std::stoull(name.substr(5, colon - 5)));
    const auto size = static_cast<std::ptrdiff_t>(std::stoull(name.substr(colon + 1)));
    std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/images/damaged_disk.bin", std::ios::binary);
    const Bytes disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (static_cast<std::ptrdiff_t>(disk.size()) < offset + size) return {};
    return Bytes(disk.begin() + offset, disk.begin() + offset + size);
  }
  std::ifstream in(std::string(DR_SOURCE_DIR) + "/fixtures/carver_formats/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Random bytes in which no signature pair of the table sits: every byte that
// begins a pair becomes 0, which begins none.
Bytes scrubbed_filler(std::size_t n, std::uint32_t seed) {
  Bytes out = random_bytes(n, seed);
  std::set<std::uint8_t> firsts;
  for (const auto& pair : data_recovery::file_carver::detail::table_pairs(0)) firsts.insert(pair.first);
  for (auto& b : out) {
    if (firsts.contains(b)) b = 0;
  }
  return out;
}

std::vector<CarvedFile> carve(const Bytes& image) {
  auto files = carve_source(MemoryBlockSource(image), CarveOptions{});
  EXPECT_TRUE(files.has_value());
  return files ? *files : std::vector<CarvedFile>{};
}

struct Specimen {
  const char* file;
  const char* type;
  // Bytes at the end outside the structure (RTF's final line end): a file cut
  // only there is still whole.
  std::size_t loose_tail = 0;
};

const Specimen kSpecimens[] = {
    // damaged_disk.bin's PNG and JPEG files, then those of carver_jpeg_png.sh.
    {"disk:4096:279", "PNG"},
    {"disk:3101001:38291", "PNG"},
    {"disk:70001:4650", "JPEG"},
    {"disk:199680:141593", "JPEG"},
    {"plasma.png", "PNG"},
    {"palette.png", "PNG"},
    {"interlaced.png", "PNG"},
    // Its EXIF thumbnail, a JPEG inside APP1, is part of it and not listed apart.
    {"exif_thumbnail.jpg", "JPEG"},
    {"progressive.jpg", "JPEG"},
    {"plasma.gif", "GIF"},
    {"gradient87.gif", "GIF"},
    {"animated.gif", "GIF"},
    {"plasma24.bmp", "BMP"},
    {"alpha32.bmp", "BMP"},
    {"palette8.bmp", "BMP"},
    {"cases4k.sqlite", "SQLITE"},
    {"cases512.sqlite", "SQLITE"},
    {"cases_wal.sqlite", "SQLITE"},
    {"hello.elf", "ELF"},
    {"hello.o", "ELF"},
    {"syslinux32.efi", "PE"},
    {"syslinux64.efi", "PE"},
    {"report.docx", "DOCX"},
    {"cases.xlsx", "XLSX"},
    {"slides.pptx", "PPTX"},
    {"report.odt", "ODT"},
    {"cases.ods", "ODS"},
    {"report.epub", "EPUB"},
    {"hello.jar", "JAR"},
    {"test_debug.apk", "APK"},
    {"clip.mp4", "MP4"},
    {"clip.mov", "MOV"},
    {"clip.3gp", "3GP"},
    {"still.heic", "HEIC"},
    {"plasma_le.tif", "TIFF"},
    {"plasma_be.tif", "TIFF"},
    {"plasma.webp", "WEBP"},
    {"tone.wav", "WAV"},
    {"clip.avi", "AVI"},
    {"notes.txt.gz", "GZIP"},
    {"two_members.gz", "GZIP"},
    {"archive.7z", "7Z"},
    {"tone.mp3", "MP3"},
    {"tone.ogg", "OGG"},
    {"clip.mkv", "MKV"},
    {"clip.webm", "WEBM"},
    {"big.txt.xz", "XZ"},
    {"notes.txt.xz", "XZ"},
    {"notes.txt.bz2", "BZIP2"},
    {"plasma.psd", "PSD"},
    {"tone.flac", "FLAC"},
    {"report.rtf", "RTF", 1},
    {"bugcatcher.ico", "ICO"},
    {"sysinfo.ico", "ICO"},
    {"mixed.ico", "ICO"},
    {"pointer.cur", "CUR"},
    {"small_archive.rar", "RAR"},
    // RAR 5 by WinRAR: one stored file, four compressed ones, one with a BLAKE2 hash.
    {"rar5_stored.rar", "RAR"},
    {"rar5_files.rar", "RAR"},
    {"rar5_blake2.rar", "RAR"},
    // The zero blocks that pad tar's last record lie past the end blocks.
    {"notes.tar", "TAR", 4'096},
    {"notes_pax.tar", "TAR", 2'048},
    {"tune.mid", "MIDI"},
    // The line end after "%%EOF" is the text files' last byte.
    {"notes.ps", "PS", 1},
    {"figure.eps", "EPS", 1},
    {"figure_dos.eps", "EPS"},
};

class RealSpecimen : public ::testing::TestWithParam<Specimen> {};

TEST_P(RealSpecimen, ComesBackWholeAlignedAndUnaligned) {
  const Bytes file = specimen(GetParam().file);
  ASSERT_FALSE(file.empty()) << GetParam().file;
  const std::string digest = data_recovery::core::sha256_hex(file);
  // One offset on a sector boundary, one off it; the last chunk boundary of
  // the scan (256 KiB less the overlap) cuts through the second placement.
  for (const std::uint64_t at : {std::uint64_t{65'536}, std::uint64_t{258'048 - 37}}) {
    Bytes image = scrubbed_filler(600'000, 3);
    put(image, static_cast<std::size_t>(at), file);
    const auto files = carve(image);
    ASSERT_EQ(files.size(), 1U) << GetParam().file << " at " << at;
    EXPECT_EQ(files[0].file_type, GetParam().type);
    EXPECT_EQ(files[0].offset, at);
    EXPECT_EQ(files[0].size, file.size());
    EXPECT_EQ(files[0].sha256, digest);
  }
}

TEST_P(RealSpecimen, CutByTheSourceEndIsNotListed) {
  const Bytes file = specimen(GetParam().file);
  for (const std::size_t keep : {file.size() - 1 - GetParam().loose_tail, file.size() / 2}) {
    const Bytes image =
        scrubbed_filler(4'096, 5) + Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep));
    for (const auto& found : carve(image)) {
      EXPECT_NE(found.offset, 4'096U) << GetParam().file << " cut to " << keep << " listed as " << found.file_type;
    }
  }
}

// A decoder that judges a carved file of a type: a command run on the file
// (its path replaces {}), which succeeds only when the file decodes, and the
// program it needs. A type may have several; each one installed must accept
// the file.
struct Decoder {
  const char* type;
  const char* program;
  const char* command;
};

// ImageMagick reads every frame of an image; Python's zipfile checks every
// member's CRC; ffmpeg decodes every frame and must say nothing on -v error.
constexpr const char* kZipTest = "/usr/bin/python3 -m zipfile -t {} >/dev/null";
constexpr const char* kFfmpeg = "test -z \"$(ffmpeg -nostdin -v error -i {} -f null - 2>&1)\"";
constexpr const char* kGhostscript = "/usr/bin/gs -dNODISPLAY -dBATCH -dNOPAUSE -dSAFER -q {} >/dev/null 2>&1";
const Decoder kDecoders[] = {
    {"PNG", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"JPEG", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"GIF", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"BMP", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"SQLITE", "/usr/bin/python3",
     "test \"$(/usr/bin/python3 -c 'import sqlite3, sys; "
     "print(sqlite3.connect(sys.argv[1]).execute(\"PRAGMA integrity_check\").fetchone()[0])' {})\" = ok"},
    {"ELF", "/usr/bin/readelf", "test -z \"$(/usr/bin/readelf -a -W {} 2>&1 >/dev/null)\""},
    {"DOCX", "/usr/bin/python3", kZipTest},
    {"XLSX", "/usr/bin/python3", kZipTest},
    {"PPTX", "/usr/bin/python3", kZipTest},
    {"ODT", "/usr/bin/python3", kZipTest},
    {"ODS", "/usr/bin/python3", kZipTest},
    {"EPUB", "/usr/bin/python3", kZipTest},
    {"JAR", "/usr/bin/python3", kZipTest},
    {"APK", "/usr/bin/python3", kZipTest},
    {"MP4", "/usr/bin/ffmpeg", kFfmpeg},
    {"MOV", "/usr/bin/ffmpeg", kFfmpeg},
    {"3GP", "/usr/bin/ffmpeg", kFfmpeg},
    {"HEIC", "/usr/bin/heif-convert", "/usr/bin/heif-convert {} {}.png >/dev/null"},
    {"TIFF", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"WEBP", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"WAV", "/usr/bin/ffmpeg", kFfmpeg},
    {"AVI", "/usr/bin/ffmpeg", kFfmpeg},
    {"GZIP", "/usr/bin/gzip", "/usr/bin/gzip -t {}"},
    {"7Z", "/usr/bin/7zz", "/usr/bin/7zz t {} >/dev/null"},
    {"MP3", "/usr/bin/ffmpeg", kFfmpeg},
    {"OGG", "/usr/bin/ffmpeg", kFfmpeg},
    {"MKV", "/usr/bin/ffmpeg", kFfmpeg},
    {"WEBM", "/usr/bin/ffmpeg", kFfmpeg},
    {"XZ", "/usr/bin/xz", "/usr/bin/xz -t {}"},
    {"BZIP2", "/usr/bin/bzip2", "/usr/bin/bzip2 -t {} 2>/dev/null"},
    {"PSD", "/usr/bin/identify", "/usr/bin/identify -regard-warnings {} >/dev/null"},
    {"FLAC", "/usr/bin/ffmpeg", kFfmpeg},
    {"RTF", "/usr/bin/pandoc", "/usr/bin/pandoc -f rtf -t plain {} >/dev/null 2>&1"},
    // objdump reads a PE's headers, sections and data directories whole.
    {"PE", "/usr/bin/objdump", "/usr/bin/objdump -p -h {} >/dev/null"},
    // icotool writes out every image of an icon or cursor; lsar tests every
    // member of an archive against its CRC.
    {"ICO", "/usr/bin/icotool", "mkdir {}.d && cd {}.d && /usr/bin/icotool -x {} 2>/dev/null"},
    {"CUR", "/usr/bin/icotool", "mkdir {}.d && cd {}.d && /usr/bin/icotool -x {} 2>/dev/null"},
    {"RAR", "/usr/bin/lsar", "/usr/bin/lsar -t {} >/dev/null"},
    // libarchive lists the members and reads every one out.
    {"RAR", "/usr/bin/bsdtar", "/usr/bin/bsdtar -tf {} >/dev/null && /usr/bin/bsdtar -xOf {} >/dev/null"},
    // Python's tarfile reads every member's data; GNU tar lists the archive.
    {"TAR", "/usr/bin/tar",
     "/usr/bin/python3 -c 'import sys, tarfile; t = tarfile.open(sys.argv[1]); "
     "[t.extractfile(m).read() for m in t if m.isfile()]' {} && /usr/bin/tar -tf {} >/dev/null"},
    // file(1) names it; the chunks then fill the file exactly, as many tracks
    // as the header counts, each closed by its End of Track event.
    {"MIDI", "/usr/bin/file",
     "/usr/bin/file -b {} | grep -q '^Standard MIDI data' && /usr/bin/python3 -c '"
     "import struct, sys\n"
     "b = open(sys.argv[1], \"rb\").read()\n"
     "n, fmt, tracks, div = struct.unpack(\">4xIHHH\", b[:14])\n"
     "at, found = 8 + n, 0\n"
     "while at < len(b):\n"
     "    kind, length = struct.unpack(\">4sI\", b[at:at + 8])\n"
     "    body = b[at + 8:at + 8 + length]\n"
     "    assert len(body) == length\n"
     "    if kind == b\"MTrk\":\n"
     "        assert body.endswith(bytes([0xFF, 0x2F, 0])); found += 1\n"
     "    at += 8 + length\n"
     "assert at == len(b) and found == tracks\n"
     "' {}"},
    // Ghostscript runs the whole program (a DOS binary EPS's PostScript section).
    {"PS", "/usr/bin/gs", kGhostscript},
    {"EPS", "/usr/bin/gs", kGhostscript},
};

// Writes `bytes` to a scratch file and runs a decoder's command on it, which
// must succeed.
void expect_decodes(const Decoder& decoder, std::span<const std::uint8_t> bytes, std::string_view extension,
                    const std::string& what) {
  const auto dir = std::filesystem::temp_directory_path() / ("carver_decode_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / ("carved." + std::string(extension));
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string command = decoder.command;
  for (auto at = command.find("{}"); at != std::string::npos; at = command.find("{}", at)) {
    command.replace(at, 2, "'" + path.string() + "'");
    at += path.string().size() + 2;
  }
  const int status = std::system(command.c_str());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0) << what << ": " << command;
}

TEST_P(RealSpecimen, CarvedBytesDecode) {
  std::vector<const Decoder*> decoders;
  std::string missing;
  for (const auto& d : kDecoders) {
    if (std::string(d.type) != GetParam().type) continue;
    if (::access(d.program, X_OK) == 0) {
      decoders.push_back(&d);
    } else {
      missing += std::string(" ") + d.program;
    }
  }
  if (decoders.empty()) {
    ASSERT_FALSE(missing.empty()) << "no decoder for " << GetParam().type;
    GTEST_SKIP() << "not installed (scripts/install-deps installs them):" << missing;
  }
  const Bytes file = specimen(GetParam().file);
  ASSERT_FALSE(file.empty()) << GetParam().file;
  Bytes image = scrubbed_filler(300'000, 11);
  put(image, 70'001, file);
  const MemoryBlockSource source(image);
  const auto files = carve(image);
  ASSERT_EQ(files.size(), 1U) << GetParam().file;
  const auto carved = data_recovery::file_carver::read_file_data(source, files[0].offset, files[0].size);
  ASSERT_TRUE(carved.has_value());
  for (const Decoder* decoder : decoders) {
    expect_decodes(*decoder, *carved, data_recovery::file_carver::extension_of(files[0].file_type), GetParam().file);
  }
  if (!missing.empty()) std::cout << "not installed, not run:" << missing << "\n";
}

INSTANTIATE_TEST_SUITE_P(Formats, RealSpecimen, ::testing::ValuesIn(kSpecimens), [](const auto& info) {
  std::string name = info.param.file;
  for (char& c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
  return name;
});

// One patch to a real specimen that breaks its structure; the damaged file
// must not be listed where it starts.
struct Damage {
  const char* name;
  const char* file;
  std::size_t at;
  Bytes bytes;
};

// A first chunk of 13 bytes that is no image header, under a CRC that holds.
Bytes text_chunk_in_place_of_ihdr() {
  const Bytes body = text("tEXt") + text(std::string_view("Comment\0fixed", 13));
  return body + be32(crc32_of(body));
}

std::vector<Damage> damages() {
  return {
      {"png_idat_crc", "plasma.png", 33 + 8 + 9'988, be32(0)},
      {"png_idat_data_under_its_crc", "disk:3101001:38291", 32'813 + 8 + 100, bytes({0x00, 0x00})},
      {"png_ihdr_crc", "disk:4096:279", 8 + 8 + 13, be32(0x1234'5678)},
      {"png_ihdr_not_first", "disk:4096:279", 8 + 4, text_chunk_in_place_of_ihdr()},
      {"png_chunk_type_not_letters", "palette.png", 33 + 4, text("PL7E")},
      {"png_chunk_length_past_the_limit", "interlaced.png", 33, be32(0x7FFF'0000)},
      {"png_chunk_length_above_two_to_the_31", "interlaced.png", 33, be32(0x8000'0000)},
      {"png_end_chunk_gone", "palette.png", 1'306, Bytes(12, 0)},
      {"jpeg_marker_not_a_marker", "disk:70001:4650", 20, bytes({0x12})},
      {"jpeg_reserved_marker", "exif_thumbnail.jpg", 1'520 + 1, bytes({0x02})},
      {"jpeg_second_start_of_image", "disk:199680:141593", 2 + 1, bytes({0xD8})},
      {"jpeg_segment_length_cut_short", "exif_thumbnail.jpg", 20 + 2, bytes({0x05, 0xD0})},
      {"jpeg_segment_runs_past_the_file", "progressive.jpg", 2'284 + 2, bytes({0xFF, 0xFF})},
      {"jpeg_length_below_two", "disk:70001:4650", 158 + 2, bytes({0x00, 0x01})},
      {"jpeg_frame_header_gone", "disk:70001:4650", 158 + 1, bytes({0xE5})},
      {"jpeg_end_of_image_gone", "progressive.jpg", 4'108, bytes({0x00, 0x00})},
      {"jpeg_thumbnail_end_gone", "exif_thumbnail.jpg", 16'940, bytes({0x00, 0x00})},
      {"gif_trailer_gone", "plasma.gif", 813, bytes({0x00})},
      {"gif_not_87_or_89", "plasma.gif", 4, bytes({'8'})},
      {"bmp_two_planes", "plasma24.bmp", 26, bytes({2})},
      {"bmp_reserved_set", "plasma24.bmp", 6, bytes({1})},
      {"bmp_size_below_pixels", "plasma24.bmp", 2, le32(1'000)},
      {"bmp_unknown_info_header", "plasma24.bmp", 14, le32(41)},
      {"bmp_no_depth", "alpha32.bmp", 28, le16(0)},
      {"sqlite_count_not_vouched", "cases4k.sqlite", 92, be32(9)},
      {"sqlite_page_not_power_of_two", "cases4k.sqlite", 16, bytes({0x03, 0xE8})},
      {"sqlite_payload_fraction", "cases4k.sqlite", 21, bytes({65})},
      {"sqlite_no_pages", "cases512.sqlite", 28, be32(0)},
      {"elf_header_size", "hello.elf", 52, le16(63)},
      {"elf_section_entry_size", "hello.elf", 58, le16(63)},
      {"elf_sections_past_limit", "hello.o", 40, le32(0x7FFF'FFFF)},
      {"elf_version", "hello.elf", 6, bytes({2})},
      {"tiff_ifd_at_odd_offset", "plasma_le.tif", 4, le32(0x1C29)},
      {"tiff_ifd_past_the_end", "plasma_le.tif", 4, le32(0x00FF'FFF0)},
      {"tiff_unknown_field_type", "plasma_be.tif", 17'280, bytes({0, 0})},
      {"webp_first_chunk_not_vp8", "plasma.webp", 12, text("JUNK")},
      {"webp_riff_size_past_chunks", "plasma.webp", 4, le32(0x142)},
      {"wav_without_data_chunk", "tone.wav", 36, text("dat_")},
      {"avi_without_header_list", "clip.avi", 20, text("movi")},
      {"gzip_trailer_crc", "notes.txt.gz", 76, le32(0x1234'5678)},
      {"gzip_reserved_flag", "notes.txt.gz", 3, bytes({0x28})},
      {"gzip_second_member_broken", "two_members.gz", 100, bytes({0xFF, 0xFF})},
      {"7z_start_header_crc", "archive.7z", 8, le32(0)},
      {"7z_next_header_crc", "archive.7z", 28, le32(0)},
      {"mp3_tag_size_not_syncsafe", "tone.mp3", 6, bytes({0x80})},
      {"ogg_page_crc", "tone.ogg", 22, le32(0)},
      {"ogg_first_page_not_opening", "tone.ogg", 5, bytes({0})},
      {"mkv_unknown_doc_type", "clip.mkv", 24, text("matrosk_")},
      {"mkv_no_segment", "clip.mkv", 40, bytes({0x19})},
      {"xz_stream_flags_crc", "notes.txt.xz", 8, le32(0)},
      {"xz_block_header_crc", "notes.txt.xz", 12, bytes({0x03})},
      {"xz_footer_magic", "notes.txt.xz", 118, text("ZY")},
      {"bzip2_no_block_magic", "notes.txt.bz2", 4, bytes({0x32})},
      {"psd_version", "plasma.psd", 4, bytes({0, 3})},
      {"psd_zero_channels", "plasma.psd", 12, bytes({0, 0})},
      {"flac_streaminfo_not_first", "tone.flac", 4, bytes({0x04})},
      {"flac_unknown_total", "tone.flac", 21, bytes({0xF0, 0, 0, 0, 0})},
      {"flac_first_frame_crc8", "tone.flac", 8'261, bytes({0x00})},
      {"rtf_not_version_1", "report.rtf", 5, text("2")},
      {"rtf_control_byte", "report.rtf", 40, bytes({0x01})},
      {"pe_signature_gone", "syslinux64.efi", 64, text("PX")},
      {"pe_stub_pointer_inside_stub", "syslinux64.efi", 0x3C, le32(0x20)},
      {"pe_no_sections", "syslinux64.efi", 64 + 6, le16(0)},
      {"pe_optional_header_magic", "syslinux32.efi", 64 + 24, le16(0x107)},
      {"pe_headers_below_their_table", "syslinux32.efi", 64 + 24 + 60, le32(200)},
      {"pe_file_alignment_not_power_of_two", "syslinux64.efi", 64 + 24 + 36, le32(600)},
      {"pe_section_past_limit", "syslinux64.efi", 248 + 20, le32(0x7FFF'0000)},
      {"ico_reserved_not_zero", "bugcatcher.ico", 0, bytes({1})},
      {"ico_no_images", "sysinfo.ico", 4, le16(0)},
      {"ico_entry_reserved_set", "sysinfo.ico", 6 + 3, bytes({1})},
      {"ico_two_planes", "mixed.ico", 6 + 4, le16(2)},
      {"ico_bit_count_unknown", "mixed.ico", 6 + 6, le16(3)},
      {"ico_image_inside_directory", "sysinfo.ico", 6 + 16 + 12, le32(30)},
      {"ico_image_past_limit", "sysinfo.ico", 6 + 8, le32(0x7FFF'0000)},
      {"ico_bitmap_width_not_entry", "sysinfo.ico", 782 + 4, le32(17)},
      {"ico_bitmap_header_size", "bugcatcher.ico", 22, le32(12)},
      {"ico_png_height_not_entry", "mixed.ico", 1'422 + 20, be32(47)},
      {"cur_hotspot_outside", "pointer.cur", 6 + 4, le16(32)},
      {"rar_archive_header_crc", "small_archive.rar", 7, le16(0)},
      {"rar_file_header_crc", "small_archive.rar", 20, le16(0)},
      {"rar_end_block_crc", "small_archive.rar", 223, le16(0)},
      {"rar5_main_header_crc", "rar5_stored.rar", 8, le32(0)},
      {"rar5_file_header_crc", "rar5_files.rar", 824, le32(0)},
      {"rar5_end_header_crc", "rar5_stored.rar", 101, le32(0)},
      // What follows the last file's data is no header: the archive was cut
      // before its end-of-archive header.
      {"rar5_end_header_gone", "rar5_files.rar", 1'648, filler(8, 0)},
      {"tar_first_header_checksum", "notes.tar", 148, text("7777")},
      {"tar_member_header_checksum", "notes.tar", 2'048 + 148, text("7777")},
      {"tar_member_magic_gone", "notes.tar", 1'024 + 257, text("gnu__")},
      {"tar_second_end_block_not_zero", "notes.tar", 5'632, bytes({0x01})},
      {"tar_pax_header_checksum", "notes_pax.tar", 3'072 + 148, text("7777")},
      {"midi_format_3", "tune.mid", 8, bytes({0, 3})},
      {"midi_no_tracks", "tune.mid", 10, bytes({0, 0})},
      {"midi_more_tracks_than_chunks", "tune.mid", 10, bytes({0, 4})},
      {"midi_chunk_type_not_text", "tune.mid", 80, bytes({0x01})},
      {"midi_track_past_the_end", "tune.mid", 84, be32(0x00FF'0000)},
      {"midi_last_track_without_end", "tune.mid", 795, bytes({0x00})},
      {"ps_eof_gone", "notes.ps", 5'881, text("X")},
      {"dos_eps_postscript_past_the_end", "figure_dos.eps", 8, le32(0x0FFF'FFFF)},
      {"dos_eps_section_not_postscript", "figure_dos.eps", 4, le32(31)},
      {"dos_eps_preview_inside_header", "figure_dos.eps", 20, le32(10)},
  };
}

TEST(DamagedSpecimen, IsNotListed) {
  for (const auto& damage : damages()) {
    Bytes file = specimen(damage.file);
    ASSERT_GE(file.size(), damage.at + damage.bytes.size()) << damage.name;
    put(file, damage.at, damage.bytes);
    const Bytes image = scrubbed_filler(8'192, 7) + file + scrubbed_filler(200'000, 8);
    for (const auto& found : carve(image)) {
      EXPECT_NE(found.offset, 8'192U) << damage.name << " listed as " << found.file_type << " of " << found.size;
    }
  }
}

// The patches above are checked against the intact specimen: each offset
// holds what the patch replaces, so that a regenerated fixture cannot turn a
// row into one that damages nothing.
TEST(DamagedSpecimen, PatchesChangeTheSpecimen) {
  for (const auto& damage : damages()) {
    const Bytes file = specimen(damage.file);
    ASSERT_GE(file.size(), damage.at + damage.bytes.size()) << damage.name;
    EXPECT_FALSE(
        std::equal(damage.bytes.begin(), damage.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(damage.at)))
        << damage.name;
  }
}

// A RAR 5 variable-length integer of `value`, in `width` bytes (0: the fewest).
Bytes rar5_vint(std::uint64_t value, std::size_t width = 0) {
  Bytes out;
  do {
    out.push_back(static_cast<std::uint8_t>((value & 0x7F) | 0x80));
    value >>= 7;
  } while (value != 0);
  while (out.size() < width) out.push_back(0x80);
  out.back() &= 0x7F;
  return out;
}

Bytes replaced(Bytes fields, std::size_t at, std::size_t length, const Bytes& with) {
  fields.erase(fields.begin() + static_cast<std::ptrdiff_t>(at),
               fields.begin() + static_cast<std::ptrdiff_t>(at + length));
  fields.insert(fields.begin() + static_cast<std::ptrdiff_t>(at), with.begin(), with.end());
  return fields;
}

// One header of a RAR 5 specimen rewritten: its fields after the size field
// (type, flags, sizes, ...) edited, and its size field and CRC made anew, so
// that the walk meets only the fault put into the fields. The rows that are
// listed show the rewriting itself keeps an archive whole.
struct Rar5Rewrite {
  const char* name;
  const char* file;
  std::size_t header_at;
  std::function<Bytes(const Bytes&)> edit;
  bool listed;
};

// rar5_stored.rar: the main archive header at 8 (type 1, flags 05, extra
// area 6, archive flags 0, then a locator record), the file header at 23
// (type 2, flags 03, extra area 11, data size 29 in two bytes at 3, ...)
// and the end-of-archive header at 101 (type 5, flags 04, end flags 0).
const Rar5Rewrite kRar5Rewrites[] = {
    {"data_size_in_ten_bytes", "rar5_stored.rar", 23,
     [](const Bytes& f) { return replaced(f, 3, 2, rar5_vint(29, 10)); }, true},
    {"data_size_in_eleven_bytes", "rar5_stored.rar", 23,
     [](const Bytes& f) { return replaced(f, 3, 2, rar5_vint(29, 11)); }, false},
    {"data_size_past_64_bits", "rar5_stored.rar", 23,
     [](const Bytes& f) {
       Bytes wide = rar5_vint(29, 10);
       wide.back() = 0x02;
       return replaced(f, 3, 2, wide);
     },
     false},
    {"data_past_the_source", "rar5_stored.rar", 23,
     [](const Bytes& f) { return replaced(f, 3, 2, rar5_vint(std::uint64_t{1} << 40)); }, false},
    {"extra_area_past_the_header", "rar5_stored.rar", 23, [](const Bytes& f) { return replaced(f, 2, 1, {0x7F}); },
     false},
    // The most a header may hold after its size field, and one byte more.
    {"header_at_the_size_limit", "rar5_stored.rar", 23,
     [](const Bytes& f) { return f + filler((1U << 21) - 1 - f.size(), 0); }, true},
    {"header_past_the_size_limit", "rar5_stored.rar", 23,
     [](const Bytes& f) { return f + filler((1U << 21) - f.size(), 0); }, false},
    // Archive headers encrypted: an encryption header (version 0, no
    // password check, KDF count 15, its salt) stands first.
    {"encryption_header_first", "rar5_stored.rar", 8,
     [](const Bytes&) {
       return bytes({4, 0, 0, 0, 15}) + filler(16, 0x5A);
     },
     false},
    {"encryption_header_after_main", "rar5_stored.rar", 23, [](const Bytes& f) { return replaced(f, 0, 1, {4}); },
     false},
    {"unknown_header_type", "rar5_stored.rar", 23, [](const Bytes& f) { return replaced(f, 0, 1, {6}); }, false},
    // A second main archive header, with the file's data area kept.
    {"second_main_header", "rar5_stored.rar", 23,
     [](const Bytes&) {
       return bytes({1, 2, 29, 0});
     },
     false},
    // A volume of a set: archive flags 03 and the volume number after them;
    // without the number, the walk reads the extra area's first byte for it.
    {"main_header_of_a_volume", "rar5_stored.rar", 8,
     [](const Bytes& f) {
       return replaced(f, 3, 1, {0x03, 0x01});
     },
     true},
    {"volume_number_missing", "rar5_stored.rar", 8, [](const Bytes& f) { return replaced(f, 3, 1, {0x03}); }, false},
    {"end_header_not_last_volume", "rar5_stored.rar", 101, [](const Bytes& f) { return replaced(f, 2, 1, {0x01}); },
     true},
};

class Rar5Rewritten : public ::testing::TestWithParam<Rar5Rewrite> {};

TEST_P(Rar5Rewritten, ListedOnlyWhenTheHeadersHold) {
  const Bytes file = specimen(GetParam().file);
  const std::size_t at = GetParam().header_at;
  ASSERT_GT(file.size(), at + 5);
  const std::size_t size = file[at + 4];
  ASSERT_LT(size, 0x80U) << "the specimen's size field is one byte";
  const Bytes fields(file.begin() + static_cast<std::ptrdiff_t>(at + 5),
                     file.begin() + static_cast<std::ptrdiff_t>(at + 5 + size));
  const Bytes edited = GetParam().edit(fields);
  const Bytes sized = rar5_vint(edited.size()) + edited;
  const Bytes archive = Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at)) + le32(crc32_of(sized)) +
                        sized + Bytes(file.begin() + static_cast<std::ptrdiff_t>(at + 5 + size), file.end());
  const auto files = carve(scrubbed_filler(8'192, 9) + archive + scrubbed_filler(100'000, 10));
  const auto here = std::find_if(files.begin(), files.end(), [](const CarvedFile& f) { return f.offset == 8'192; });
  if (!GetParam().listed) {
    EXPECT_EQ(here, files.end()) << "listed with " << here->size << " bytes";
    return;
  }
  ASSERT_NE(here, files.end());
  EXPECT_EQ(here->file_type, "RAR");
  EXPECT_EQ(here->size, archive.size());
}

INSTANTIATE_TEST_SUITE_P(Formats, Rar5Rewritten, ::testing::ValuesIn(kRar5Rewrites),
                         [](const auto& info) { return std::string(info.param.name); });

// A part of a multi-volume set is carved from its marker to its
// end-of-archive header, which says another part follows; the zeros that pad
// the part after it are no part of the archive. libarchive lists the
// carved part's member.
TEST(RarVolume, PartEndsAtItsEndHeader) {
  const Bytes part = specimen("rar5_volume1.rar");
  ASSERT_EQ(part.size(), 15'360U);
  constexpr std::size_t kArchiveEnd = 15'351;
  ASSERT_EQ(part[kArchiveEnd - 1], 0x01) << "the end header's flags: not the last volume";
  ASSERT_TRUE(std::all_of(part.begin() + kArchiveEnd, part.end(), [](std::uint8_t b) { return b == 0; }));
  const Bytes archive(part.begin(), part.begin() + kArchiveEnd);
  for (const std::size_t at : {std::size_t{65'536}, std::size_t{70'001}}) {
    Bytes image = scrubbed_filler(200'000, 15);
    put(image, at, part);
    const auto files = carve(image);
    ASSERT_EQ(files.size(), 1U) << at;
    EXPECT_EQ(files[0].file_type, "RAR");
    EXPECT_EQ(files[0].offset, at);
    EXPECT_EQ(files[0].size, kArchiveEnd);
    EXPECT_EQ(files[0].sha256, data_recovery::core::sha256_hex(archive));
  }
  const Decoder list{"RAR", "/usr/bin/bsdtar", "/usr/bin/bsdtar -tf {} >/dev/null"};
  if (::access(list.program, X_OK) != 0) GTEST_SKIP() << list.program << " is not installed";
  expect_decodes(list, archive, "rar", "rar5_volume1.rar");
}

// A container whose contents no longer name its subtype is listed as the
// plain container, whole.
struct Renamed {
  const char* name;
  const char* file;
  std::size_t at;
  Bytes bytes;
  const char* type;
};

TEST(SubtypeSpecimen, NamedByContentsOrPlain) {
  const Renamed cases[] = {
      // The mimetype entry's stored text (at 38, after its 30-byte header and name) says something else.
      {"odt_other_mimetype", "report.odt", 38, text("application/x-nothing"), "ZIP"},
      {"ods_other_mimetype", "cases.ods", 38, text("application/x-nothing"), "ZIP"},
      {"mov_brand", "clip.mov", 8, text("isom"), "MP4"},
      {"3gp_brand", "clip.3gp", 8, text("isom"), "MP4"},
      {"heic_brand", "still.heic", 8, text("mif1"), "HEIC"},
      {"heic_no_heic_brand", "still.heic", 8, text("avif"), "MP4"},
      {"mp4_brand_qt", "clip.mp4", 8, text("qt  "), "MOV"},
  };
  for (const auto& c : cases) {
    Bytes file = specimen(c.file);
    ASSERT_GE(file.size(), c.at + c.bytes.size()) << c.name;
    EXPECT_FALSE(std::equal(c.bytes.begin(), c.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(c.at)))
        << c.name << " changes nothing";
    put(file, c.at, c.bytes);
    const auto files = carve(scrubbed_filler(8'192, 9) + file + scrubbed_filler(100'000, 10));
    ASSERT_EQ(files.size(), 1U) << c.name;
    EXPECT_EQ(files[0].file_type, c.type) << c.name;
    EXPECT_EQ(files[0].size, file.size()) << c.name;
  }
  // An entry renamed in both the local header and the central directory: the
  // document's main part is gone, so it is a plain ZIP.
  Bytes docx = specimen("report.docx");
  const std::string main_part = "word/document.xml";
  std::size_t renamed = 0;
  for (auto it = std::search(docx.begin(), docx.end(), main_part.begin(), main_part.end()); it != docx.end();
       it = std::search(it + 1, docx.end(), main_part.begin(), main_part.end())) {
    *it = 'W';
    ++renamed;
  }
  ASSERT_GE(renamed, 2U);
  const auto files = carve(scrubbed_filler(8'192, 9) + docx + scrubbed_filler(100'000, 10));
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].file_type, "ZIP");
}

// A complete movie (its moov and its mdat seen) ends before what follows it
// when that reads as a box the movie cannot hold: a box header whose size runs
// past the source's end, or a box of a type that is no top-level box.
TEST(MovieSpecimen, EndsBeforeFillerThatReadsAsABox) {
  const struct {
    const char* name;
    Bytes after;
    std::size_t filler;  // scrubbed bytes after `after`, before the source's end
  } followers[] = {
      {"box_past_the_end", be32(0x0010'0000) + text("kJ3q"), 5'000},
      {"free_box_past_the_end", be32(0x0010'0000) + text("free"), 5'000},
      {"unknown_box_inside", be32(64) + text("kJ3q"), 90'000},
  };
  for (const char* file : {"clip.mp4", "clip.mov", "clip.3gp"}) {
    const Bytes movie = specimen(file);
    ASSERT_FALSE(movie.empty()) << file;
    for (const auto& f : followers) {
      for (const std::size_t at : {std::size_t{65'536}, std::size_t{70'001}}) {
        const Bytes image = scrubbed_filler(at, 13) + movie + f.after + scrubbed_filler(f.filler, 14);
        const auto files = carve(image);
        ASSERT_EQ(files.size(), 1U) << file << " then " << f.name << " at " << at;
        EXPECT_EQ(files[0].offset, at) << file << " then " << f.name;
        EXPECT_EQ(files[0].size, movie.size()) << file << " then " << f.name;
        EXPECT_EQ(files[0].sha256, data_recovery::core::sha256_hex(movie)) << file << " then " << f.name;
      }
    }
  }
  // A movie without its moov is not complete: a box past the end after its
  // mdat still cuts it, and it is not listed.
  Bytes no_moov = specimen("clip.mp4");
  put(no_moov, 1'583 + 4, text("moow"));
  const Bytes image =
      scrubbed_filler(65'536, 13) + no_moov + be32(0x0010'0000) + text("kJ3q") + scrubbed_filler(5'000, 14);
  for (const auto& found : carve(image)) EXPECT_NE(found.offset, 65'536U) << "listed as " << found.file_type;
}

// A GIF's trailer comes after the last image: plasma.gif ends with it.
// The thumbnail specimen holds an end of image well before its own: a search
// for the first one would cut it there.
TEST(DamagedSpecimen, ThumbnailEndComesBeforeTheJpegEnd) {
  const Bytes jpeg = specimen("exif_thumbnail.jpg");
  const Bytes eoi = bytes({0xFF, 0xD9});
  const auto first = std::search(jpeg.begin(), jpeg.end(), eoi.begin(), eoi.end());
  ASSERT_NE(first, jpeg.end());
  EXPECT_LT(first - jpeg.begin() + 2, static_cast<std::ptrdiff_t>(jpeg.size()) / 4);
}

TEST(DamagedSpecimen, GifTrailerRowHitsTheTrailer) {
  const Bytes gif = specimen("plasma.gif");
  ASSERT_EQ(gif.size(), 814U);
  EXPECT_EQ(gif.back(), 0x3B);
}

}  // namespace
