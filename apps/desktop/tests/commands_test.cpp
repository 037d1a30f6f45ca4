/*
 * Exercises the carver mode of the scan and extract commands from end to end, comparing reports,
 * listings, messages and manifests as exact text. Most tests build a small image at known offsets
 * in a temporary directory, scan it, and expect an id equal to the byte offset at which a file
 * starts; the extract command then takes that id. A parameterised table covers the error answers
 * of both commands, including which error wins when several apply. Two smaller tests look at
 * reading carved bytes and at naming. The last test runs scan and then extract over a damaged disk
 * fixture and checks the results against its truth table.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/matchers.hpp"
#include "data_recovery/testing/sources.hpp"
#include "temp_dir.hpp"

namespace {

using data_recovery::testing::FailsWith;
using data_recovery::testing::HasValue;
using data_recovery::testing::Succeeds;

using namespace data_recovery;
using app::ExtractArgs;
using app::ScanArgs;
using test::TempDir;

// The whole report for the default test image, compared byte for byte. It has no newline after the
// last line, and the average is printed with two decimals.
constexpr const char* kWorkedReport =
    "Carver Scan Complete\n"
    "total_bytes_scanned: 1048576\n"
    "signatures_detected: 2\n"
    "png_carved: 1\n"
    "jpeg_carved: 1\n"
    "pdf_carved: 0\n"
    "zip_carved: 0\n"
    "mp4_carved: 0\n"
    "ole_carved: 0\n"
    "confidence_average: 1.00";
// The name is built from offset and size, and the id repeats the offset: the PNG covers bytes 100
// to 207 and the JPEG bytes 300 to 371. Unlike the report, each listing line ends in a newline.
constexpr const char* kWorkedListing =
    "/carved_100_108.png\tFile\tAllocated\tsize=108\tid=100\n"
    "/carved_300_72.jpg\tFile\tAllocated\tsize=72\tid=300\n";

// A real file of fixtures/carver_formats.
std::vector<std::uint8_t> specimen(const char* name) {
  // DR_SOURCE_DIR must be defined as a string by the build. Callers assert that the result is not
  // empty, because an empty specimen would be copied as nothing and the scan would then fail in a
  // confusing way.
  return test::read_file(std::string(DR_SOURCE_DIR) + "/fixtures/carver_formats/" + name);
}

// A source image in its own directory, and a separate directory for outputs.
class CommandsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each one gets its own directories and a
  // newly written image.
  void SetUp() override {
    image_ = src_ / "disk.img";
    test::write_file(image_, test::png_jpeg_image());
  }
  // Fills in the test image and a volume offset of 0, so that a test names just the mode, id and
  // output.
  [[nodiscard]] ExtractArgs extract(const std::string& mode, const std::string& id, const std::string& output) const {
    return ExtractArgs{image_, mode, 0, id, output};
  }

  // Two directories are needed because the extract command refuses an output inside the source's
  // directory; the inside_source_dir row below checks that refusal.
  TempDir src_;
  TempDir out_;
  std::string image_;
};

TEST_F(CommandsTest, CarverScanGivesTheSummaryAndListing) {
  const auto result = app::run_recovery_scan(ScanArgs{image_, "carver", 0, 100});
  ASSERT_THAT(result, Succeeds());
  EXPECT_EQ(result->report, kWorkedReport);
  EXPECT_EQ(result->vfs, kWorkedListing);

  // The volume offset and record count play no part in carving.
  const auto shifted = app::run_recovery_scan(ScanArgs{image_, "carver", 4096, 0});
  // If the offset of 4096 were applied, the files at 100 and 300 would be lost, and a record count
  // of 0 could empty the listing. Equal results show that neither happens.
  ASSERT_THAT(shifted, Succeeds());
  EXPECT_EQ(shifted->report, result->report);
  EXPECT_EQ(shifted->vfs, result->vfs);
}

TEST_F(CommandsTest, CarverScanOfNothingAndOfDuplicates) {
  const auto empty_image = src_ / "zeros.img";
  // All zeros, so no signature can match. With no files to average, the report still gives a
  // confidence of 1.00 and the listing is an empty string.
  test::write_file(empty_image, std::vector<std::uint8_t>(5000, 0));
  const auto none = app::run_recovery_scan(ScanArgs{empty_image, "carver", 0, 100});
  ASSERT_THAT(none, Succeeds());
  EXPECT_EQ(none->report,
            "Carver Scan Complete\ntotal_bytes_scanned: 5000\nsignatures_detected: 0\npng_carved: 0\njpeg_carved: "
            "0\npdf_carved: 0\nzip_carved: 0\nmp4_carved: 0\nole_carved: 0\nconfidence_average: 1.00");
  EXPECT_EQ(none->vfs, "");

  // The same PNG again further on is listed and counted once; a JPEG of other
  // content is not a duplicate.
  auto bytes = test::png_jpeg_image(600'000);
  // Copies the 108 bytes of the PNG, 100 up to but not including 208, to offset 500,000. The image
  // was made 600,000 bytes long so that the copy fits.
  std::copy(bytes.begin() + 100, bytes.begin() + 208, bytes.begin() + 500'000);
  const auto dup_image = src_ / "dup.img";
  test::write_file(dup_image, bytes);
  const auto dup = app::run_recovery_scan(ScanArgs{dup_image, "carver", 0, 100});
  ASSERT_THAT(dup, Succeeds());
  // The first occurrence is the one kept: the id stays 100 and no line for 500,000 appears.
  EXPECT_EQ(dup->vfs, kWorkedListing);
  // Just this part of the report is compared, since the total of scanned bytes differs from the
  // worked one. The leading newline ties the match to the start of a line.
  EXPECT_NE(dup->report.find("\nsignatures_detected: 2\npng_carved: 1\n"), std::string::npos) << dup->report;
}

// A later format and the containers' subtypes follow the six original
// counters, each only when something of it was carved; the parents count
// only their plain files. Listed names take the subtype's extension.
TEST_F(CommandsTest, CarverScanCountsLaterFormatsAndSubtypesAfterTheOriginals) {
  const auto docx = specimen("report.docx");
  const auto mov = specimen("clip.mov");
  const auto gif = specimen("plasma.gif");
  ASSERT_FALSE(docx.empty() || mov.empty() || gif.empty());
  std::vector<std::uint8_t> bytes(200'000, 0);
  std::copy(docx.begin(), docx.end(), bytes.begin() + 4'096);
  // An odd offset, so a search that stepped by sectors or even by two bytes would miss this file.
  std::copy(mov.begin(), mov.end(), bytes.begin() + 60'001);
  std::copy(gif.begin(), gif.end(), bytes.begin() + 120'000);
  const auto image = src_ / "mixed.img";
  test::write_file(image, bytes);
  const auto result = app::run_recovery_scan(ScanArgs{image, "carver", 0, 100});
  ASSERT_THAT(result, Succeeds());
  // The added counters come in an order of their own, gif, docx, mov, while the listing below goes
  // by offset: docx, mov, gif. The DOCX leaves zip_carved at 0 and the MOV leaves mp4_carved at 0,
  // yet both count towards the 3 signatures.
  EXPECT_EQ(result->report,
            "Carver Scan Complete\ntotal_bytes_scanned: 200000\nsignatures_detected: 3\npng_carved: 0\njpeg_carved: "
            "0\npdf_carved: 0\nzip_carved: 0\nmp4_carved: 0\nole_carved: 0\ngif_carved: 1\ndocx_carved: 1\nmov_carved: "
            "1\nconfidence_average: 1.00");
  EXPECT_EQ(result->vfs, fmt::format("/carved_4096_{0}.docx\tFile\tAllocated\tsize={0}\tid=4096\n"
                                     "/carved_60001_{1}.mov\tFile\tAllocated\tsize={1}\tid=60001\n"
                                     "/carved_120000_{2}.gif\tFile\tAllocated\tsize={2}\tid=120000\n",
                                     docx.size(), mov.size(), gif.size()));
}

// A format with no structure to walk is found by its footer alone: its files
// are listed as unvalidated; a walked one beside it, even of the same type,
// is not.
TEST_F(CommandsTest, CarverListsFilesFoundByTheirFooterAloneAsUnvalidated) {
  const auto ps = specimen("notes.ps");
  const auto dos_eps = specimen("figure_dos.eps");
  const auto eps = specimen("figure.eps");
  ASSERT_FALSE(ps.empty() || dos_eps.empty() || eps.empty());
  std::vector<std::uint8_t> bytes(400'000, 0);
  std::copy(ps.begin(), ps.end(), bytes.begin() + 4'096);
  std::copy(dos_eps.begin(), dos_eps.end(), bytes.begin() + 100'001);
  std::copy(eps.begin(), eps.end(), bytes.begin() + 250'000);
  // The DOS EPS must end before 250,000, or the plain EPS copied there would have overwritten its
  // tail.
  ASSERT_LT(100'001 + dos_eps.size(), 250'000U);
  const auto image = src_ / "footers.img";
  test::write_file(image, bytes);
  const auto result = app::run_recovery_scan(ScanArgs{image, "carver", 0, 100});
  ASSERT_THAT(result, Succeeds());
  // The two .eps lines differ in status, so the status cannot be derived from the extension.
  EXPECT_EQ(result->vfs, fmt::format("/carved_4096_{0}.ps\tFile\tUnvalidated\tsize={0}\tid=4096\n"
                                     "/carved_100001_{1}.eps\tFile\tAllocated\tsize={1}\tid=100001\n"
                                     "/carved_250000_{2}.eps\tFile\tUnvalidated\tsize={2}\tid=250000\n",
                                     ps.size(), dos_eps.size(), eps.size()));
}

TEST_F(CommandsTest, ExtractWritesTheFileAndAnswersFiveLines) {
  // Taken before the command runs, so that the end of the test can show that neither the content
  // nor the modification time of the source changed.
  const auto before_mtime = test::mtime_ns(image_);
  const auto before_bytes = test::read_file(image_);
  const std::string output = out_ / "photo.png";
  // A leading plus sign is accepted in an id, so "+100" selects the same file as "100".
  const auto message = app::run_recovery_extract(extract("carver", "+100", output));
  ASSERT_THAT(message, Succeeds());

  const std::vector<std::uint8_t> expected(before_bytes.begin() + 100, before_bytes.begin() + 208);
  const std::string digest = core::sha256_hex(expected);
  // The message has no final newline, while the manifest checked below ends with one. Both carry
  // the digest computed here from the image's own bytes, not one taken from the command.
  EXPECT_EQ(*message, "✓ 成功彫刻並復原檔案！\n輸出路徑：" + output + "\n雜湊清單：" + output +
                          ".manifest.txt\n大小：108 位元組\nSHA-256：" + digest);
  EXPECT_EQ(test::read_file(output), expected);
  EXPECT_EQ(test::read_text(output + ".manifest.txt"),
            "source=" + image_ + "\noutput=" + output + "\nbytes_written=108\nsha256=" + digest + "\n");

  // The JPEG too, then an existing output is left alone and reported.
  const std::string jpeg_out = out_ / "photo.jpg";
  ASSERT_TRUE(app::run_recovery_extract(extract("carver", "300", jpeg_out)).has_value());
  // Asks for the JPEG at the path that already holds the PNG. Different content is used on
  // purpose: an overwrite would show up in the comparison below.
  const auto again = app::run_recovery_extract(extract("carver", "300", output));
  ASSERT_FALSE(again.has_value());
  // rfind with position 0 can match only at the start, so this tests for the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(again.error().rfind("I/O error: ", 0), 0U) << again.error();
  EXPECT_EQ(test::read_file(output), expected);

  EXPECT_EQ(test::read_file(image_), before_bytes);
  EXPECT_EQ(test::mtime_ns(image_), before_mtime);
}

// One row of the error table: the arguments of a command and the exact error it must answer.
struct FrameCase {
  // Also becomes the gtest name, so it must be unique and made of letters, digits and underscores.
  // The value "inside_source_dir" changes where the output goes, so renaming that row changes the
  // test.
  std::string name;
  bool scan;         // run_recovery_scan, else run_recovery_extract
  std::string path;  // "@" stands for the test image, "@dir" for its directory
  std::string mode;
  // Used by extract rows; scan rows leave it empty.
  std::string selected_id;
  std::string expected;  // "@out" stands for the output path, "@dir" for the image's directory
};

// CommandsTest already derives from testing::Test, so only the parameter interface is added here.
// TestWithParam would bring in a second Test base.
class CommandFrameTest : public CommandsTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(CommandFrameTest, AnswersTheExactError) {
  const auto& c = GetParam();
  const auto expand = [&](std::string s) {
    // The path is made canonical because the messages are compared exactly, and the temporary
    // directory may be reached through a symbolic link.
    const std::string dir = std::filesystem::canonical(src_.path()).string();
    // The order matters: "@" is a prefix of the other tokens, so it must come last. Tried first,
    // it would turn "@dir" into the image path followed by "dir".
    for (const auto& [token, value] : {std::pair<std::string, std::string>{"@out", out_ / "out.bin"},
                                       {"@inside", src_ / "out.bin"},
                                       {"@dir", dir},
                                       {"@", image_}}) {
      // The search resumes behind the inserted value, so a value that contains the token itself
      // cannot cause an endless loop.
      for (auto at = s.find(token); at != std::string::npos; at = s.find(token, at + value.size())) {
        s.replace(at, token.size(), value);
      }
    }
    return s;
  };
  const std::string path = expand(c.path);
  const std::string output = c.name == "inside_source_dir" ? src_ / "out.bin" : out_ / "out.bin";
  std::string got;
  if (c.scan) {
    const auto r = app::run_recovery_scan(ScanArgs{path, c.mode, 0, 100});
    ASSERT_FALSE(r.has_value());
    got = r.error();
  } else {
    const auto r = app::run_recovery_extract(ExtractArgs{path, c.mode, 0, c.selected_id, output});
    // If the command succeeds against expectation, its message is printed to show what it did.
    ASSERT_FALSE(r.has_value()) << *r;
    got = r.error();
  }
  EXPECT_EQ(got, expand(c.expected));
  // The excepted row aims its output at the source directory, so the state of out_ says nothing
  // about it. For the others, an empty directory rules out a stray manifest as well as an output
  // file.
  if (c.name != "inside_source_dir") {
    EXPECT_TRUE(std::filesystem::is_empty(out_.path())) << "a failed command wrote something";
  }
}

// What opening a source that is neither an image file nor a block device answers.
std::string refused(const std::string& path, const std::string& kind) {
  return "source " + path + " is " + kind + ", not a disk image file or a block device";
}
// The token stays in the text until the test expands it, because the temporary directory does not
// exist when this constant is built.
const std::string kIsADirectory = refused("@dir", "a directory");

// Rows that break two rules fix the order of checks: a missing source is reported before an
// unknown mode, and before the APFS notice. Modes match exactly, without folding case or trimming
// blanks. The NUL row gives its lengths explicitly, since a plain literal would stop at the NUL:
// 15 characters of 3 bytes plus 7 bytes of path make 52. The invalid byte FF is answered as
// U+FFFD, bytes EF BF BD. 18446744073709551616 is 2^64, one more than 64 bits hold. Ids 101 and
// 200 lie inside the PNG but are not its start.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandFrameTest,
    ::testing::Values(
        FrameCase{"scan_missing", true, "/nonexistent/disk.img", "carver", "",
                  "找不到指定的來源映像檔或設備：/nonexistent/disk.img"},
        FrameCase{"scan_missing_before_mode", true, "/nonexistent/disk.img", "xyz", "",
                  "找不到指定的來源映像檔或設備：/nonexistent/disk.img"},
        FrameCase{"scan_empty_path", true, "", "carver", "", "找不到指定的來源映像檔或設備："},
        FrameCase{"scan_path_with_nul", true, std::string("/tmp\0/x", 7), "carver", "",
                  std::string("找不到指定的來源映像檔或設備：/tmp\0/x", 52)},
        FrameCase{"scan_path_not_utf8", true, "/nonexistent/\xFF.img", "carver", "",
                  "找不到指定的來源映像檔或設備：/nonexistent/\xEF\xBF\xBD.img"},
        FrameCase{"scan_mode_upper", true, "@", "NTFS", "", "不支援的掃描模式：NTFS"},
        FrameCase{"scan_mode_empty", true, "@", "", "", "不支援的掃描模式："},
        FrameCase{"scan_mode_blank", true, "@", " carver", "", "不支援的掃描模式： carver"},
        FrameCase{"scan_directory", true, "@dir", "carver", "", kIsADirectory},
        FrameCase{"scan_char_device", true, "/dev/null", "ntfs", "", refused("/dev/null", "a character device")},
        FrameCase{"extract_missing", false, "/nonexistent/disk.img", "carver", "1",
                  "找不到指定的來源映像檔：/nonexistent/disk.img"},
        FrameCase{"extract_missing_apfs", false, "/nonexistent/disk.img", "apfs", "1",
                  "找不到指定的來源映像檔：/nonexistent/disk.img"},
        FrameCase{"extract_apfs", false, "@", "apfs", "1",
                  "目前僅支援 APFS Superblock 與校驗碼驗證，檔案提取功能尚未實作。"},
        FrameCase{"extract_mode_case", false, "@", "Carver", "100", "不支援的復原模式：Carver"},
        FrameCase{"extract_mode_empty", false, "@", "", "100", "不支援的復原模式："},
        FrameCase{"id_letters", false, "@", "carver", "abc", "無效的特徵偏移量：invalid digit found in string"},
        FrameCase{"id_empty", false, "@", "carver", "", "無效的特徵偏移量：cannot parse integer from empty string"},
        FrameCase{"id_negative", false, "@", "carver", "-100", "無效的特徵偏移量：invalid digit found in string"},
        FrameCase{"id_too_large", false, "@", "carver", "18446744073709551616",
                  "無效的特徵偏移量：number too large to fit in target type"},
        FrameCase{"id_not_a_start", false, "@", "carver", "101", "找不到該特徵起點的彫刻檔案"},
        FrameCase{"id_inside_a_file", false, "@", "carver", "200", "找不到該特徵起點的彫刻檔案"},
        // The source is opened and carved before the id is read: a source that
        // cannot be read is reported over a malformed id.
        FrameCase{"carve_error_before_id", false, "@dir", "carver", "abc", kIsADirectory},
        FrameCase{"extract_char_device", false, "/dev/null", "exfat", "1", refused("/dev/null", "a character device")},
        FrameCase{"inside_source_dir", false, "@", "carver", "100",
                  "output path @inside must not be inside source directory @dir"}),
    [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

TEST(CarvedBytesTest, ShortAndFailedReadsAreErrors) {
  file_carver::CarvedFile file{"PNG", std::string(64, '0'), 100, 108, 1.0F};
  // A source that delivers half of what is asked for.
  data_recovery::testing::ScriptedSource short_source(std::vector<std::uint8_t>(4096, 0));
  // The read succeeds but comes back short: 54 bytes when the 108 of the file are asked for. That
  // must be an error and not a truncated file.
  short_source.deliver = [](std::uint64_t, std::size_t length) { return length / 2; };
  const auto short_read = app::read_carved_bytes(short_source, file);
  EXPECT_THAT(short_read, FailsWith("無法讀取完整的檔案資料區段"));

  // The file would end at 208, but this source ends at 150, so here the read itself fails.
  const core::MemoryBlockSource small(std::vector<std::uint8_t>(150, 0));
  const auto past_end = app::read_carved_bytes(small, file);
  ASSERT_FALSE(past_end.has_value());
  std::vector<std::uint8_t> buffer(108);
  // Makes the same read directly to get the source's own error, which read_carved_bytes must pass
  // on with its text unchanged.
  const auto direct = small.read_at(100, buffer);
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(past_end, FailsWith(direct.error().display()));
}

TEST(CarvedNameTest, ExtensionsByType) {
  // Types are matched by case, so "png" falls back to "bin" just like the unlisted "XCF". JPEG and
  // OLE are the rows whose extension is not simply the type in lower case.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"PNG", "png"},   {"JPEG", "jpg"},  {"PDF", "pdf"},       {"ZIP", "zip"},   {"MP4", "mp4"}, {"OLE", "doc"},
      {"GIF", "gif"},   {"BMP", "bmp"},   {"SQLITE", "sqlite"}, {"ELF", "elf"},   {"png", "bin"}, {"XCF", "bin"},
      {"DOCX", "docx"}, {"XLSX", "xlsx"}, {"PPTX", "pptx"},     {"ODT", "odt"},   {"ODS", "ods"}, {"EPUB", "epub"},
      {"JAR", "jar"},   {"APK", "apk"},   {"MOV", "mov"},       {"HEIC", "heic"}, {"3GP", "3gp"}};
  for (const auto& [type, ext] : rows) {
    EXPECT_EQ(app::carved_file_name(file_carver::CarvedFile{type, "", 20480, 523040, 1.0F, {}}),
              "carved_20480_523040." + ext)
        << type;
  }
}

}  // namespace

namespace {

// One row of the truth table: where a file was placed, how long it is and the digest its bytes
// must have.
struct TruthRow {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha256;
};

// The placed files that the carver lists (duplicates are not), in file order.
std::vector<TruthRow> listed_truth(const std::string& path) {
  std::vector<TruthRow> rows;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) {
    // Blank lines and lines starting with # carry no data.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TruthRow row;
    std::string listed;
    // Fields are split at white space. If a row is cut short or a number does not parse, the
    // stream fails, listed stays empty and the row is dropped below.
    fields >> row.type >> row.offset >> row.size >> row.sha256 >> listed;
    if (listed == "yes") rows.push_back(row);
  }
  return rows;
}

TEST(CarverFixtureTest, ScanThenExtractEveryListedFile) {
  const std::string image = std::string(DR_SOURCE_DIR) + "/fixtures/images/damaged_disk.bin";
  const auto truth = listed_truth(std::string(DR_SOURCE_DIR) + "/fixtures/images/damaged_disk.truth.tsv");
  // Without this, a missing or unreadable table would leave both loops with nothing to check.
  ASSERT_FALSE(truth.empty());
  const auto image_bytes = test::read_file(image);
  const auto image_mtime = test::mtime_ns(image);

  const auto scan = app::run_recovery_scan(ScanArgs{image, "carver", 0, 100});
  ASSERT_THAT(scan, Succeeds());
  std::string expected_listing;
  std::map<std::string, int> counts;
  for (const auto& row : truth) {
    // The lines are joined in table order, so the table has to be sorted the way the scan lists
    // files. The extension comes from the application itself; the mapping is checked in
    // CarvedNameTest.
    expected_listing += fmt::format("/carved_{}_{}.{}\tFile\tAllocated\tsize={}\tid={}\n", row.offset, row.size,
                                    app::carved_extension(row.type), row.size, row.offset);
    ++counts[row.type];
  }
  EXPECT_EQ(scan->vfs, expected_listing);
  // counts[...] yields 0 for a type that the table does not hold. The text ends after the six
  // fixed counters, so a listed file of a later format in this fixture would need its own counter
  // line here.
  EXPECT_EQ(scan->report,
            fmt::format("Carver Scan Complete\ntotal_bytes_scanned: {}\nsignatures_detected: {}\npng_carved: "
                        "{}\njpeg_carved: {}\npdf_carved: {}\nzip_carved: {}\nmp4_carved: {}\nole_carved: "
                        "{}\nconfidence_average: 1.00",
                        image_bytes.size(), truth.size(), counts["PNG"], counts["JPEG"], counts["PDF"], counts["ZIP"],
                        counts["MP4"], counts["OLE"]));

  TempDir out;
  for (const auto& row : truth) {
    const std::string output = out / fmt::format("file_{}.{}", row.offset, app::carved_extension(row.type));
    // The offset from the table serves as the id, so each extraction depends on the carver finding
    // that exact start again.
    const auto message = app::run_recovery_extract(ExtractArgs{image, "carver", 0, std::to_string(row.offset), output});
    EXPECT_THAT(message,
                HasValue(fmt::format("✓ 成功彫刻並復原檔案！\n輸出路徑：{}\n雜湊清單：{}.manifest.txt\n大小：{} "
                                     "位元組\nSHA-256：{}",
                                     output, output, row.size, row.sha256)))
        << row.offset;
    // The output is read back and hashed here, so a correct digest in the message cannot hide
    // wrong bytes on disk.
    const auto written = test::read_file(output);
    EXPECT_EQ(written.size(), row.size);
    EXPECT_EQ(core::sha256_hex(written), row.sha256) << row.type << " at " << row.offset;
    EXPECT_EQ(test::read_text(output + ".manifest.txt"),
              fmt::format("source={}\noutput={}\nbytes_written={}\nsha256={}\n", image, output, row.size, row.sha256));
  }

  // This image is a shared fixture in the source tree and not a temporary copy, so a change made
  // by the scan or by one of the extractions would carry over into later runs.
  EXPECT_EQ(test::read_file(image), image_bytes);
  EXPECT_EQ(test::mtime_ns(image), image_mtime);
}

}  // namespace
