/*
 * Sends commands to the router in-process by name with JSON arguments and pins down what comes
 * back: no answer at all for an unknown name, otherwise an answer holding an ok flag and a JSON
 * value, which is an error text when ok is false. Argument errors are checked from a table of
 * cases, and the scan, extract and export answers by running the commands on small images or
 * fixtures. The job tests add a jobId, collect progress events through a sink that is installed
 * globally, and cancel by that id. Since a routed command blocks its caller until it is done, the
 * cancel tests run it on a second thread, wait for its first event, and then cancel from the
 * test's own thread.
 */
#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_recovery/app/router.hpp"
#include "temp_dir.hpp"

namespace {

using data_recovery::app::is_routed_command;
using data_recovery::app::route_command;
using nlohmann::json;

// An unknown name gives an empty optional, which is different from an answer whose ok is false.
// The near misses change case, add a space or newline at an end, or cut the name short, so a
// router that trimmed, folded case or matched prefixes would fail here. Both functions are asked
// about each near miss because they must agree.
TEST(RouterTest, MatchesOnlyTheExactNames) {
  EXPECT_TRUE(is_routed_command("run_recovery_scan"));
  EXPECT_TRUE(is_routed_command("run_recovery_extract"));
  EXPECT_TRUE(is_routed_command("cancel_job"));
  EXPECT_TRUE(is_routed_command("run_recovery_export"));
  for (const char* name : {"run_recovery_Scan", "RUN_RECOVERY_SCAN", "run_recovery_scan ", " run_recovery_extract",
                           "run_recovery", "run_recovery_extract\n", ""}) {
    EXPECT_FALSE(is_routed_command(name)) << name;
    EXPECT_FALSE(route_command(name, json::object()).has_value()) << name;
  }
}

struct ArgCase {
  std::string command;
  std::string args;      // JSON text
  std::string expected;  // the answered error text
};

class RouterArgumentTest : public ::testing::TestWithParam<ArgCase> {};

// Arguments that pass the bridge reach the body, which answers the missing
// path; arguments that do not are answered with the bridge's own text.
TEST_P(RouterArgumentTest, AnswersTheExpectedError) {
  const auto& c = GetParam();
  // The parser picks the number type before the router sees it. An integer literal that fits
  // neither a signed nor an unsigned 64-bit value becomes a double, so 18446744073709551616 (2^64)
  // is reported as floating point, while 18446744073709551615 stays an integer and is accepted.
  const auto answer = route_command(c.command, json::parse(c.args));
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  ASSERT_TRUE(answer->value.is_string()) << answer->value.dump();
  EXPECT_EQ(answer->value.get<std::string>(), c.expected);
}

const std::string kScan = "run_recovery_scan";
const std::string kExtract = "run_recovery_extract";
const std::string kExportCmd = "run_recovery_export";
// The accepted cases rely on this path not existing on the machine: they prove that the arguments
// passed by getting the body's own error. The scan's text also speaks of a device, while extract
// and export share the shorter text below, so the two constants are not interchangeable.
const std::string kMissingScan = "找不到指定的來源映像檔或設備：/nonexistent/dr-router.img";
const std::string kMissingExtract = "找不到指定的來源映像檔：/nonexistent/dr-router.img";

// Offset and count are pasted in as raw JSON, not quoted, so the caller decides their type.
// Passing 0 gives a number, and a JSON string must bring its own quotes, as in R"("100")".
std::string scan_args(const std::string& offset, const std::string& count = "100") {
  return R"({"filePath":"/nonexistent/dr-router.img","mode":"carver","offset":)" + offset + R"(,"count":)" + count +
         "}";
}
// Holds the prefix for a bad scan offset only; errors of other keys or commands are written out in
// full in the table.
std::string bad_offset(const std::string& reason) {
  return "invalid args `offset` for command `run_recovery_scan`: " + reason;
}

// The first faulty key in the command's reading order is the one reported, whatever order the JSON
// has. Thus {"mode":1,"offset":-1} complains of the missing filePath, and an extract with offset
// -1 and a numeric selectedId complains of the offset. A row with several faults therefore also
// fixes that order, and correcting its earlier fault would change what it tests. The row with mode
// "xyz" shows that the missing source is answered before an unknown mode is, and the last row that
// ids may mix numbers with texts such as "+6" and that a null path is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterArgumentTest,
    ::testing::Values(
        // Missing keys, reported in reading order.
        ArgCase{kScan, "{}",
                "invalid args `filePath` for command `run_recovery_scan`: command run_recovery_scan missing required "
                "key filePath"},
        ArgCase{kScan, R"({"mode":1,"offset":-1})",
                "invalid args `filePath` for command `run_recovery_scan`: command run_recovery_scan missing required "
                "key filePath"},
        ArgCase{kScan, R"({"filePath":"/x","offset":-1})",
                "invalid args `mode` for command `run_recovery_scan`: command run_recovery_scan missing required key "
                "mode"},
        ArgCase{kScan, R"({"filePath":"/x","mode":"carver","offset":0})",
                "invalid args `count` for command `run_recovery_scan`: command run_recovery_scan missing required key "
                "count"},
        ArgCase{kScan, "[]",
                "invalid args `filePath` for command `run_recovery_scan`: command run_recovery_scan missing required "
                "key filePath"},
        ArgCase{kScan, R"({"filepath":"/x"})",
                "invalid args `filePath` for command `run_recovery_scan`: command run_recovery_scan missing required "
                "key filePath"},
        // Texts only as strings.
        ArgCase{kScan, R"({"filePath":5,"mode":"carver","offset":0,"count":0})",
                "invalid args `filePath` for command `run_recovery_scan`: invalid type: integer `5`, expected a "
                "string"},
        ArgCase{kScan, R"({"filePath":"/x","mode":null,"offset":0,"count":0})",
                "invalid args `mode` for command `run_recovery_scan`: invalid type: null, expected a string"},
        ArgCase{kScan, R"({"filePath":["/x"],"mode":"carver","offset":0,"count":0})",
                "invalid args `filePath` for command `run_recovery_scan`: invalid type: sequence, expected a string"},
        // Integers only from 0 to 2^64-1, written as integers.
        ArgCase{kScan, scan_args("-1"), bad_offset("invalid value: integer `-1`, expected u64")},
        ArgCase{kScan, scan_args("1.5"), bad_offset("invalid type: floating point `1.5`, expected u64")},
        ArgCase{kScan, scan_args("1.0"), bad_offset("invalid type: floating point `1.0`, expected u64")},
        ArgCase{kScan, scan_args("1e3"), bad_offset("invalid type: floating point `1000.0`, expected u64")},
        ArgCase{kScan, scan_args("18446744073709551616"),
                bad_offset("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
        ArgCase{kScan, scan_args("-9223372036854775809"),
                bad_offset("invalid type: floating point `-9.223372036854776e+18`, expected u64")},
        ArgCase{kScan, scan_args(R"("0")"), bad_offset(R"(invalid type: string "0", expected u64)")},
        ArgCase{kScan, scan_args("true"), bad_offset("invalid type: boolean `true`, expected u64")},
        ArgCase{kScan, scan_args("null"), bad_offset("invalid type: null, expected u64")},
        ArgCase{kScan, scan_args("{}"), bad_offset("invalid type: map, expected u64")},
        ArgCase{kScan, scan_args("0", "-5"),
                "invalid args `count` for command `run_recovery_scan`: invalid value: integer `-5`, expected u64"},
        // A count is a number or the text "all" (the whole MFT), spelled exactly.
        ArgCase{kScan, scan_args("0", R"("ALL")"),
                R"(invalid args `count` for command `run_recovery_scan`: invalid type: string "ALL", expected u64)"},
        ArgCase{kScan, scan_args("0", R"("100")"),
                R"(invalid args `count` for command `run_recovery_scan`: invalid type: string "100", expected u64)"},
        // Accepted: the body runs and answers the missing path.
        ArgCase{kScan, scan_args("0", R"("all")"), kMissingScan}, ArgCase{kScan, scan_args("0", "0"), kMissingScan},
        ArgCase{kScan, scan_args("18446744073709551615", "18446744073709551615"), kMissingScan},
        ArgCase{kScan, scan_args("9223372036854775807"), kMissingScan},
        ArgCase{kScan, R"({"count":1,"offset":2,"mode":"xyz","filePath":"/nonexistent/dr-router.img","extra":true})",
                kMissingScan},
        // The extract command reads five keys in its own order.
        ArgCase{kExtract, R"({"filePath":"/x","mode":"carver","offset":0,"outputPath":"/tmp/o"})",
                "invalid args `selectedId` for command `run_recovery_extract`: command run_recovery_extract missing "
                "required key selectedId"},
        ArgCase{kExtract, R"({"filePath":"/x","mode":"carver","offset":0,"selectedId":100,"outputPath":"/tmp/o"})",
                "invalid args `selectedId` for command `run_recovery_extract`: invalid type: integer `100`, "
                "expected a string"},
        ArgCase{kExtract, R"({"filePath":"/x","mode":"carver","offset":-1,"selectedId":100})",
                "invalid args `offset` for command `run_recovery_extract`: invalid value: integer `-1`, expected "
                "u64"},
        ArgCase{kExtract, R"({"filePath":"/x","mode":"carver","offset":0,"selectedId":"1"})",
                "invalid args `outputPath` for command `run_recovery_extract`: command run_recovery_extract missing "
                "required key outputPath"},
        ArgCase{
            kExtract,
            R"({"filePath":"/nonexistent/dr-router.img","mode":"apfs","offset":0,"selectedId":"1","outputPath":"/tmp/o"})",
            kMissingExtract},
        // The export reads its selection between the offset and the output directory.
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"outputDir":"/tmp"})",
                "invalid args `selection` for command `run_recovery_export`: command run_recovery_export missing "
                "required key selection"},
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"selection":[]})",
                "invalid args `selection` for command `run_recovery_export`: invalid type: sequence, expected a map"},
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"selection":{"states":"gone"}})",
                "invalid args `selection` for command `run_recovery_export`: states: invalid value: string \"gone\", "
                "expected \"deleted\", \"live\" or \"all\""},
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"selection":{"ids":["12","x"]}})",
                "invalid args `selection` for command `run_recovery_export`: ids: invalid id: string \"x\": invalid "
                "digit found in string"},
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"selection":{"ids":[-1]}})",
                "invalid args `selection` for command `run_recovery_export`: ids: invalid id: integer `-1`"},
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"selection":{"path":7}})",
                "invalid args `selection` for command `run_recovery_export`: path: invalid type: integer `7`, "
                "expected a string"},
        ArgCase{kExportCmd, R"({"filePath":"/x","mode":"ntfs","offset":0,"selection":{}})",
                "invalid args `outputDir` for command `run_recovery_export`: command run_recovery_export missing "
                "required key outputDir"},
        ArgCase{kExportCmd,
                R"({"filePath":"/nonexistent/dr-router.img","mode":"ntfs","offset":0,"selection":{"ids":[5,"+6"],)"
                R"("path":null,"states":"live"},"outputDir":"/tmp"})",
                kMissingExtract}));

TEST(RouterTest, ScanAnswersAnObjectWithReportThenVfs) {
  data_recovery::test::TempDir dir;
  const auto image = dir / "disk.img";
  data_recovery::test::write_file(image, data_recovery::test::png_jpeg_image());
  const auto answer =
      route_command("run_recovery_scan", json{{"filePath", image}, {"mode", "carver"}, {"offset", 0}, {"count", 100}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->value.dump();
  ASSERT_TRUE(answer->value.is_object());
  ASSERT_EQ(answer->value.size(), 2U);
  // Key order can be seen only in the dumped text. The json type sorts its keys, which puts report
  // before vfs.
  const std::string text = answer->value.dump();
  // Calling rfind with position 0 can match only at the very start, so this is a prefix test. In
  // the raw string, \n is a backslash and an n, just as the dump escapes a line break. The 1048576
  // bytes are the whole 1 MiB image.
  EXPECT_EQ(text.rfind(R"({"report":"Carver Scan Complete\ntotal_bytes_scanned: 1048576\n)", 0), 0U) << text;
  EXPECT_LT(text.find(R"("report":)"), text.find(R"("vfs":)"));
  // The rows are compared whole, with tabs between the five fields and a line break after the last
  // row. Each path repeats the row's id and size: id 100 with size 108 gives carved_100_108.png.
  EXPECT_EQ(answer->value["vfs"].get<std::string>(),
            "/carved_100_108.png\tFile\tAllocated\tsize=108\tid=100\n"
            "/carved_300_72.jpg\tFile\tAllocated\tsize=72\tid=300\n");
}

// A damaged volume's answer carries its damaged places; an undamaged one keeps
// exactly the two keys.
TEST(RouterTest, ScanAnswerCarriesTheDamagedPlaces) {
  data_recovery::test::TempDir dir;
  const std::string clean = DR_SOURCE_DIR "/fixtures/images/ntfs_volume_extract.bin";
  auto bytes = data_recovery::test::read_file(clean);
  // MFT record 70 of this volume lies at byte 16384 + 70 × 1024.
  constexpr std::uint64_t kRecord70 = 16384 + 70 * 1024;
  // The record begins with the four signature bytes "FILE", so offset 3 is its last letter.
  // Changing it gives 46 49 4c 58, the bytes quoted in the expected error. Only the copy in memory
  // is altered; the fixture on disk stays as it was.
  bytes[kRecord70 + 3] = 'X';
  const auto damaged = dir / "damaged.img";
  data_recovery::test::write_file(damaged, bytes);

  // The lambda returns a value, so it cannot use ASSERT, which needs a void function. When there
  // is no answer it returns a null json of size 0, and the size assertions after each call then
  // end the test. It also requires ok for both volumes: one bad record must not turn the scan into
  // an error.
  const auto scan = [](const std::string& path) {
    const auto answer =
        route_command("run_recovery_scan", json{{"filePath", path}, {"mode", "ntfs"}, {"offset", 0}, {"count", 100}});
    EXPECT_TRUE(answer.has_value() && answer->ok) << (answer ? answer->value.dump() : "");
    return answer ? answer->value : json();
  };
  const json plain = scan(clean);
  ASSERT_EQ(plain.size(), 2U) << plain.dump();
  EXPECT_TRUE(plain.contains("report") && plain.contains("vfs"));

  const json answer = scan(damaged);
  ASSERT_EQ(answer.size(), 3U) << answer.dump();
  // The explicit json::array makes the outer level a list, while the three inner key and value
  // pairs become one object. The position is a byte offset in the volume: 16384 + 71680 = 88064,
  // the same number that the report text gives below.
  const json expected = json::array({{{"error", "invalid NTFS MFT record signature: [46, 49, 4c, 58]"},
                                      {"position", kRecord70},
                                      {"what", "MFT record 70"}}});
  EXPECT_EQ(answer.at("damage"), expected);
  // The damage key sorts before report, so it leads the dumped answer.
  EXPECT_EQ(answer.dump().rfind(R"({"damage":[{"error":)", 0), 0U);
  EXPECT_NE(answer.at("report").get<std::string>().find(
                "damaged_places: 1\ndamaged_place: MFT record 70 at byte 88064: invalid NTFS MFT record signature: "
                "[46, 49, 4c, 58]\n"),
            std::string::npos);
}

TEST(RouterTest, ExtractAnswersTheMessageAsAString) {
  data_recovery::test::TempDir src;
  data_recovery::test::TempDir out;
  const auto image = src / "disk.img";
  data_recovery::test::write_file(image, data_recovery::test::png_jpeg_image());
  const auto output = out / "photo.png";
  // The selectedId is the png's id from the scan listing, passed as a string although the listing
  // shows a number; the argument table has the case where a number is refused.
  const auto answer = route_command(
      "run_recovery_extract",
      json{{"filePath", image}, {"mode", "carver"}, {"offset", 0}, {"selectedId", "100"}, {"outputPath", output}});
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->value.dump();
  ASSERT_TRUE(answer->value.is_string());
  // Only the start of the message is fixed, up to and including the line with the output path;
  // what follows may vary.
  EXPECT_EQ(answer->value.get<std::string>().rfind("✓ 成功彫刻並復原檔案！\n輸出路徑：" + output + "\n", 0), 0U);

  // The same call again must not overwrite: an error, answered as a string.
  const auto again = route_command(
      "run_recovery_extract",
      json{{"filePath", image}, {"mode", "carver"}, {"offset", 0}, {"selectedId", "100"}, {"outputPath", output}});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ok);
  EXPECT_TRUE(again->value.is_string());
}

// Collects the job events of one test and takes the sink away again after it.
class EventLog {
 public:
  // The sink captures this, so the log has to stay in place while it is installed; the mutex
  // member already prevents copying it. Events may arrive on a worker thread while the test thread
  // reads, hence the lock around the append.
  EventLog() {
    data_recovery::app::set_job_event_sink([this](const json& e) {
      std::lock_guard guard(lock_);
      events_.push_back(e);
    });
  }
  // Clearing the sink keeps later events from reaching a destroyed log. Tests declare the log
  // first so that it is destroyed last, after any future from std::async, whose destructor waits
  // for its job even when an ASSERT leaves the test early.
  ~EventLog() { data_recovery::app::set_job_event_sink({}); }
  // Returns a copy taken under the lock, so callers can loop over it without holding the lock
  // while a job goes on adding events.
  std::vector<json> events() {
    std::lock_guard guard(lock_);
    return events_;
  }

 private:
  std::mutex lock_;
  std::vector<json> events_;
};

TEST(RouterJobs, ScanWithAJobIdSendsProgressEndingAtTheTotal) {
  EventLog log;
  data_recovery::test::TempDir dir;
  const auto image = dir / "disk.img";
  data_recovery::test::write_file(image, data_recovery::test::png_jpeg_image());
  const auto answer =
      route_command("run_recovery_scan",
                    json{{"filePath", image}, {"mode", "carver"}, {"offset", 0}, {"count", 100}, {"jobId", "scan-1"}});
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
  // The command has already returned, so this copy holds the job's full progress. Every event must
  // carry the image's size as its total, and the last one must reach it.
  const auto events = log.events();
  ASSERT_FALSE(events.empty());
  for (const auto& e : events) {
    EXPECT_EQ(e["jobId"], "scan-1");
    EXPECT_EQ(e["phase"], "carver");
    EXPECT_EQ(e["total"], 1048576);
  }
  EXPECT_EQ(events.back()["done"], 1048576);
  // Once it has ended, the id names no running job.
  const auto cancel = route_command("cancel_job", json{{"jobId", "scan-1"}});
  ASSERT_TRUE(cancel && cancel->ok);
  // An id that names no running job is not an error: the answer is ok with the value false.
  EXPECT_EQ(cancel->value, false);
}

// A missing or non-string jobId is an argument error, unlike a well-formed id that matches no job,
// which is answered with ok and false.
TEST(RouterJobs, CancelArgumentsAreChecked) {
  for (const char* args : {R"({})", R"({"jobId":7})"}) {
    const auto answer = route_command("cancel_job", json::parse(args));
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << args;
  }
}

// A carve of a large sparse image is stopped by cancel_job from another thread
// once its first progress event arrives: the scan answers the cancelled
// message before it reaches the end, and nothing of it keeps running.
TEST(RouterJobs, CancelStopsARunningCarveAndAnExtraction) {
  EventLog log;
  data_recovery::test::TempDir dir;
  const auto image = dir / "big.img";
  {
    // The inner scope closes the stream, so its byte is in the file before truncate extends that
    // file by path.
    std::ofstream out(image, std::ios::binary);
    out << "x";
  }
  constexpr std::uint64_t kSize = std::uint64_t{8} << 30;  // sparse: takes no space
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kSize)), 0);

  for (const char* command : {"run_recovery_scan", "run_recovery_extract"}) {
    // The log is not emptied between the two rounds, so each command needs its own id. With a
    // shared one, the scan's old events would end the wait for the extraction before it had
    // started.
    const std::string id = std::string("big-") + command;
    json args{{"filePath", image}, {"mode", "carver"}, {"offset", 0}, {"jobId", id}};
    if (std::string(command) == "run_recovery_scan") {
      args["count"] = 100;
    } else {
      args["selectedId"] = "0";
      args["outputPath"] = (dir / "never.bin");
    }
    // The async policy forces a new thread; a deferred task would not start until get(), after the
    // cancel had found nothing. The lambda refers to command and args, which outlive it because
    // the future is waited for within the same round.
    auto running = std::async(std::launch::async, [&] { return route_command(command, args); });
    // Wait for the job to show progress, then ask it to stop.
    for (int i = 0; i < 2000; ++i) {
      // The wait is bounded: 2000 rounds of 5 ms, about 10 seconds. If no event comes it falls
      // through to the cancel, whose value must be true, so a job that never registered fails the
      // test instead of hanging it.
      bool seen = false;
      for (const auto& e : log.events()) seen = seen || e["jobId"] == id;
      if (seen) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const auto cancel = route_command("cancel_job", json{{"jobId", id}});
    ASSERT_TRUE(cancel && cancel->ok);
    // True means the id was found among the running jobs. This needs the job to be still at work
    // by then, which is why the image is so large.
    EXPECT_EQ(cancel->value, true) << command;
    // Waits for the command to return, so the events read below are final for this job.
    const auto answer = running.get();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(answer->ok) << command;
    const std::string cancelled =
        std::string(command) == "run_recovery_scan" ? "已取消掃描" : "已取消復原，未寫出任何檔案";
    EXPECT_EQ(answer->value, cancelled) << command;
    // The largest done value of this job alone, since the log may also hold the other command's
    // events. Staying below 8 GiB shows that the work stopped early and was not merely reported as
    // cancelled at the end.
    std::uint64_t furthest = 0;
    for (const auto& e : log.events()) {
      if (e["jobId"] == id) furthest = std::max(furthest, e["done"].get<std::uint64_t>());
    }
    EXPECT_LT(furthest, kSize) << command << " ran to the end";
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "never.bin"));
}

// A bulk recovery as a job: its progress is in bytes written, phase
// "export", and ends at the total; it answers its totals and report paths.
TEST(RouterJobs, ExportRunsAsAJobAndAnswersItsTotals) {
  EventLog log;
  data_recovery::test::TempDir out;
  // An empty selection object is valid and means the defaults, whereas leaving the key out is an
  // argument error.
  const json args{{"filePath", DR_SOURCE_DIR "/fixtures/images/exfat_deleted.img"},
                  {"mode", "exfat"},
                  {"offset", 0},
                  {"selection", json::object()},
                  {"outputDir", out.path()},
                  {"jobId", "export-1"}};
  const auto answer = route_command("run_recovery_export", args);
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
  const json& summary = answer->value;
  EXPECT_EQ(summary["reportJson"], out / "recovery-report.json");
  EXPECT_EQ(summary["reportCsv"], out / "recovery-report.csv");
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["cancelled"], false);
  // Only deleted files by default: no live/ folder.
  EXPECT_GT(summary["selected"].get<std::uint64_t>(), 0U);
  // With failed at 0, each selected file must be counted once, as either complete or partial.
  EXPECT_EQ(summary["selected"], summary["complete"].get<std::uint64_t>() + summary["partial"].get<std::uint64_t>());
  EXPECT_FALSE(std::filesystem::exists(out / "live"));
  EXPECT_TRUE(std::filesystem::is_directory(out / "deleted"));
  std::vector<json> exported;
  // Keeps only the export phase, so events of any other phase the job may send do not disturb the
  // check of the byte totals.
  for (const auto& e : log.events()) {
    if (e["phase"] == "export") exported.push_back(e);
  }
  ASSERT_FALSE(exported.empty());
  // Together these two lines tie the last event to the summary: done, total and bytesWritten must
  // be the same number.
  EXPECT_EQ(exported.back()["done"], summary["bytesWritten"]);
  EXPECT_EQ(exported.back()["done"], exported.back()["total"]);
}

// A bulk recovery stopped while it still reads the source has written nothing.
TEST(RouterJobs, ExportCancelledWhileReadingWritesNothing) {
  EventLog log;
  data_recovery::test::TempDir src;
  data_recovery::test::TempDir out;
  const auto image = src / "big.img";
  // The unnamed stream is destroyed at the end of this statement, so the file is closed before
  // truncate extends it.
  std::ofstream(image, std::ios::binary) << "x";
  constexpr std::uint64_t kSize = std::uint64_t{8} << 30;  // sparse: takes no space
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(kSize)), 0);
  const json args{{"filePath", image},           {"mode", "carver"},        {"offset", 0},
                  {"selection", json::object()}, {"outputDir", out.path()}, {"jobId", "export-big"}};
  auto running = std::async(std::launch::async, [&] { return route_command("run_recovery_export", args); });
  // As in the carve test, waits up to about 10 seconds for a first event. Any phase will do, since
  // the cancel has to land while the source is still being read.
  for (int i = 0; i < 2000; ++i) {
    bool seen = false;
    for (const auto& e : log.events()) seen = seen || e["jobId"] == "export-big";
    if (seen) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto cancel = route_command("cancel_job", json{{"jobId", "export-big"}});
  ASSERT_TRUE(cancel && cancel->ok);
  EXPECT_EQ(cancel->value, true);
  const auto answer = running.get();
  ASSERT_TRUE(answer);
  // A cancel at this stage is answered as an error text, not as a summary object with its totals.
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->value, "已取消批次復原，未寫出任何檔案");
  // The directory must be entirely empty: no deleted folder and no report files either, not just
  // no recovered files.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

}  // namespace
