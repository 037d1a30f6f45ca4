// Runs the built data-recovery-cli as a user would: through pipes, through a
// shell with the page's command lines, and under a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/fault_fs.hpp"
#include "data_recovery/testing/loop_device.hpp"

// Starts the built command line tool as a child process and compares its exit status, both output
// streams and the files it leaves with the repository's fixtures. Each launch goes through run(),
// either directly or by way of cli() and shell(), and comes back as a RunResult. Expected values
// come from the carver's truth table, from sha256sum lists of the original files, or from asking
// the same tool through its invoke subcommand and comparing the two answers. Shared checks sit in
// void helpers, so a failed ASSERT there leaves the helper while the calling test goes on. Tests
// that need a loop device, a mount, FUSE or script(1) skip themselves where these cannot be had.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Children are started after a change of directory, so both build-time paths have to be absolute:
// a relative one would be looked up from the child's directory. kTruth is built from kRepo during
// static initialisation, which works because definitions in one source file are initialised from
// top to bottom.
const std::string kCli = DR_CLI_PATH;
const std::string kRepo = DR_SOURCE_DIR;
const std::string kImage = "fixtures/images/damaged_disk.bin";  // relative to the repository, as the page writes it
const std::string kTruth = kRepo + "/fixtures/images/damaged_disk.truth.tsv";

// A status of -1 means the child never started. Otherwise it is the exit code, or 128 plus the
// signal number for a child that a signal ended.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] found on PATH, with the CLI's directory put first on PATH, in
// `cwd` (the repository root unless named); stdin is /dev/null, stdout and
// stderr are captured.
RunResult run(const std::vector<std::string>& argv, const std::string& cwd = kRepo) {
  RunResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return result;
  posix_spawn_file_actions_t actions;
  // File actions run in the child in the order they are added. Standard input, output and error
  // are set up first, then the child's copies of the read ends are closed, so that this process
  // alone holds them and a writer would notice if they went away.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  // Changes directory in the child alone. The test process keeps its own, so relative paths used
  // by the tests themselves do not shift.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> env_strings;
  const std::string path_prefix = fs::path(kCli).parent_path().string();
  bool has_path = false;
  // The environment is copied entry by entry with the tool's directory put in front of PATH:
  // "PATH=/bin" becomes "PATH=<tool dir>:/bin", where substr(5) drops the old "PATH=". A shell
  // started here therefore finds data-recovery-cli by its bare name, as the preview lines need.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("PATH=", 0) == 0) {
      entry = "PATH=" + path_prefix + ":" + entry.substr(5);
      has_path = true;
    }
    env_strings.push_back(entry);
  }
  // Without a PATH to extend, the standard directories are added after the tool's own, so that
  // commands such as sleep in the shell lines are still found.
  if (!has_path) env_strings.push_back("PATH=" + path_prefix + ":/usr/bin:/bin");
  std::vector<char*> envp;
  // The pointers are collected after the last push_back, since a growing vector moves its strings
  // and would leave earlier pointers dangling. env_strings has to outlive the spawn call for the
  // same reason.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawnp takes pointers to non-const characters, hence the copy of argv. The array has to
  // end with a null pointer, as envp does.
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);

  pid_t pid = -1;
  // The return value is itself the error number, and errno is not used. Any value but 0 leads to
  // the early return below with status still -1.
  const int spawned = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), envp.data());
  // Right after this the parent closes its copies of the write ends. If it kept them, the pipes
  // would never report end of file, and the loop below would wait forever after the child had
  // exited.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return result;
  }
  // Both pipes are watched together. Reading standard output to its end first could hang both
  // sides: a child that fills the pipe of standard error blocks on the write and never closes its
  // standard output.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      // A signal that interrupts the wait is no failure, so the wait is repeated. Other errors end
      // the loop and leave whatever output has been collected so far.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // revents is also set when the other side hangs up, and data may still be waiting then. The
      // read is therefore tried on any event, and only a result of 0 or less closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the finished pipe drops out while
        // the other one is still read. The loop ends once both are done.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  // Follows the shell's convention: a child ended by SIGTERM, signal 15, gives 143. Tests can so
  // tell a tool that handled the signal and exited with 1 from one that was killed by it.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

// Calls the tool by its full path, so no PATH lookup is involved. The arguments are taken by value
// because the program name is inserted in front of them.
RunResult cli(std::vector<std::string> args, const std::string& cwd = kRepo) {
  args.insert(args.begin(), kCli);
  return run(args, cwd);
}

// Runs the line from the repository root, which is what lets the page's relative fixture paths
// work. The status is that of the last command in the line.
RunResult shell(const std::string& line) { return run({"/bin/sh", "-c", line}); }

// Owns a fresh directory and deletes it with its contents when it goes out of scope. Copying is
// forbidden, since two owners would both delete the same tree. The / operator returns a string,
// ready for an argument list, while path() serves filesystem calls.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "dr-cli-XXXXXX").string();
    // mkdtemp creates the directory and writes the chosen name over the six X characters, so
    // pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used so that a failed clean-up does not throw out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Opens in binary mode so that the bytes arrive unchanged. A file that cannot be opened yields an
// empty string and no error, so a caller that depends on the content has to check for that itself.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A missing file is hashed as empty input, because read_text returns an empty string for it. Where
// a missing file should be reported as such, check that it exists first, as expect_carved_files
// does.
std::string sha256_of_file(const fs::path& path) {
  const std::string text = read_text(path);
  return data_recovery::core::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Directory iteration has no defined order. Sorting lets the tests compare the names with a fixed
// list.
std::vector<std::string> directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One line of the truth table: what was placed in the damaged disk image, where, how long it is
// and its digest. The offset doubles as the id under which the carver lists the file.
struct TruthRow {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::string sha256;
  std::string ext;
  // The name the carver is expected to give the file. A JPEG of 141593 bytes at 199680 becomes
  // carved_199680_141593.jpg.
  [[nodiscard]] std::string name() const { return fmt::format("carved_{}_{}.{}", offset, size, ext); }
};

// Returns the rows marked "yes" in the order of the table. Several tests build their expected
// listing from that order, so the table has to list files as the carver reports them.
std::vector<TruthRow> listed_truth() {
  static const std::map<std::string, std::string> kExt{{"PNG", "png"}, {"JPEG", "jpg"}, {"PDF", "pdf"},
                                                       {"ZIP", "zip"}, {"MP4", "mp4"},  {"OLE", "doc"}};
  std::vector<TruthRow> rows;
  std::istringstream in(read_text(kTruth));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    TruthRow row;
    std::string listed;
    fields >> row.type >> row.offset >> row.size >> row.sha256 >> listed;
    // The lookup happens before the "yes" check, so an unknown type throws std::out_of_range even
    // on a row that would be left out. A new type in the table needs its extension added to the
    // map.
    row.ext = kExt.at(row.type);
    if (listed == "yes") rows.push_back(row);
  }
  return rows;
}

// The page's shell quoting: safe characters unchanged, anything else in single
// quotes with each quote written as '\''.
std::string shell_quote(const std::string& value) {
  // An empty value does not count as safe, because writing nothing would drop the argument from
  // the line; it becomes a pair of quotes. A blank or a quote also forces quoting: it's turns into
  // 'it'\''s', which closes the quotes, adds an escaped quote and opens them again.
  const bool safe = !value.empty() && value.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./:-") == std::string::npos;
  if (safe) return value;
  std::string quoted = "'";
  for (const char c : value) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty search text matches at each position, so the loop below would not end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text. That matters where the replacement contains what
  // is searched for: turning "\n" into "\r\n" would otherwise find the same line feed again and
  // again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Every listed file of the fixture is in `dir` with the placed bytes and its manifest.
void expect_carved_files(const fs::path& dir, const std::string& source_as_given) {
  // The manifest is compared as a whole, so an additional or reordered line fails too.
  // source_as_given is the spelling the manifest is expected to hold, which can differ from what
  // was typed: a bare disk.bin is recorded as ./disk.bin.
  for (const auto& row : listed_truth()) {
    const fs::path file = dir / row.name();
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::file_size(file), row.size) << file;
    EXPECT_EQ(sha256_of_file(file), row.sha256) << file;
    EXPECT_EQ(read_text(file.string() + ".manifest.txt"),
              fmt::format("source={}\noutput={}\nbytes_written={}\nsha256={}\n", source_as_given, file.string(),
                          row.size, row.sha256));
  }
}

// ---------------------------------------------------------------- invoke

struct InvokeCase {
  // Becomes part of the test's name through the generator at the end of the table, so it has to be
  // unique and made of letters, digits and underscores.
  std::string name;
  std::vector<std::string> args;
  // 1 stands for a command that ran and answered with an error; 2 stands for a call that could not
  // be understood. With 2 the test also wants a message on standard error.
  int status;
  std::string out;  // exact standard output
};

class InvokeTest : public ::testing::TestWithParam<InvokeCase> {};

TEST_P(InvokeTest, AnswersAndExits) {
  const auto& c = GetParam();
  const RunResult r = cli(c.args);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.status == 2) {
    EXPECT_FALSE(r.err.empty());
  }
}

// Rows with status 1 expect the error as one JSON string on standard output, quotes and line feed
// included; rows with status 2 expect nothing there. The negative offset names a file that does
// not exist and still gets the message about the offset, so arguments are judged before the source
// is opened. The output paths under /nonexistent would fail if writing were tried, but the
// refusals expected here come earlier.
INSTANTIATE_TEST_SUITE_P(
    Table, InvokeTest,
    ::testing::Values(
        InvokeCase{"missing_source",
                   {"invoke", "run_recovery_scan", R"({"filePath":"nope.img","mode":"carver","offset":0,"count":100})"},
                   1,
                   "\"找不到指定的來源映像檔或設備：nope.img\"\n"},
        InvokeCase{
            "negative_offset",
            {"invoke", "run_recovery_scan", R"({"filePath":"nope.img","mode":"carver","offset":-1,"count":100})"},
            1,
            "\"invalid args `offset` for command `run_recovery_scan`: invalid value: integer `-1`, expected "
            "u64\"\n"},
        InvokeCase{
            "apfs_extract_refused",
            {"invoke", "run_recovery_extract",
             R"({"filePath":"fixtures/images/damaged_disk.bin","mode":"apfs","offset":0,"selectedId":"1","outputPath":"/nonexistent/x"})"},
            1,
            "\"目前僅支援 APFS Superblock 與校驗碼驗證，檔案提取功能尚未實作。\"\n"},
        InvokeCase{
            "not_found_offset",
            {"invoke", "run_recovery_extract",
             R"({"filePath":"fixtures/images/damaged_disk.bin","mode":"carver","offset":0,"selectedId":"4097","outputPath":"/nonexistent/x"})"},
            1,
            "\"找不到該特徵起點的彫刻檔案\"\n"},
        InvokeCase{"unknown_command", {"invoke", "run_recovery_Scan", "{}"}, 2, ""},
        InvokeCase{"invalid_json", {"invoke", "run_recovery_scan", "{\"filePath\":"}, 2, ""},
        InvokeCase{"missing_args", {"invoke", "run_recovery_scan"}, 2, ""}, InvokeCase{"no_subcommand", {}, 2, ""},
        InvokeCase{"unknown_subcommand", {"recover"}, 2, ""}),
    [](const ::testing::TestParamInfo<InvokeCase>& info) { return info.param.name; });

TEST(CliTest, InvokeScanPrintsTheScanResultObject) {
  const RunResult r =
      cli({"invoke", "run_recovery_scan",
           R"({"filePath":"fixtures/images/damaged_disk.bin","mode":"carver","offset":0,"count":100})"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The first line feed has to be the last character, so the answer is a single line that a script
  // can read with one call.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line of JSON";
  // Looks at the raw text, which also fixes report as the first key. The raw string holds a
  // backslash and an n, the way JSON writes a line feed.
  EXPECT_EQ(r.out.rfind(R"({"report":"Carver Scan Complete\n)", 0), 0U);
  const json answer = json::parse(r.out);
  // The expected listing has one line per truth row with its fields separated by tabs. The id at
  // the end is the file's offset, which later selects it for extraction.
  std::string listing;
  for (const auto& row : listed_truth()) {
    listing += fmt::format("/{}\tFile\tAllocated\tsize={}\tid={}\n", row.name(), row.size, row.offset);
  }
  EXPECT_EQ(answer.at("vfs").get<std::string>(), listing);
}

TEST(CliTest, InvokeExtractWritesThePlacedBytes) {
  TempDir out;
  // Takes the third listed row; at() throws if the table ever becomes shorter than that.
  const auto row = listed_truth().at(2);
  const std::string output = out / "picture.jpg";
  const RunResult r = cli({"invoke", "run_recovery_extract",
                           json{{"filePath", kImage},
                                {"mode", "carver"},
                                {"offset", 0},
                                {"selectedId", std::to_string(row.offset)},
                                {"outputPath", output}}
                               .dump()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The expected message goes through the same JSON library, so its line breaks and quotes are
  // escaped by rule and not by hand. The output name is freely chosen here, which shows that the
  // name follows outputPath and not the carver's own pattern.
  EXPECT_EQ(r.out, json(fmt::format("✓ 成功彫刻並復原檔案！\n輸出路徑：{}\n雜湊清單：{}.manifest.txt\n大小：{} "
                                    "位元組\nSHA-256：{}",
                                    output, output, row.size, row.sha256))
                           .dump() +
                       "\n");
  EXPECT_EQ(sha256_of_file(output), row.sha256);
}

// ---------------------------------------------------------------- subcommands

TEST(CliTest, HelpOnEverySubcommand) {
  // Each row pairs a subcommand with words its help has to mention; the empty name stands for the
  // tool's own --help. An option that is renamed needs its word changed here as well.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows{
      {"", {"ntfs-extract", "exfat-extract", "apfs-info", "carve", "scan", "invoke", "Exit status: 0"}},
      {"ntfs-extract", {"--file", "--record", "--output", "--offset"}},
      {"exfat-extract", {"--file", "--entry-id", "--output", "--offset"}},
      {"apfs-info", {"--file", "--offset"}},
      {"carve", {"--file", "--output-dir", "--format", "--offset"}},
      {"scan", {"--mode", "--file", "--offset", "--count", "--format"}},
      {"invoke", {"COMMAND", "JSON-ARGS"}}};
  for (const auto& [sub, words] : rows) {
    const RunResult r = sub.empty() ? cli({"--help"}) : cli({sub, "--help"});
    EXPECT_EQ(r.status, 0) << sub;
    for (const auto& w : words) EXPECT_NE(r.out.find(w), std::string::npos) << sub << " lacks " << w;
  }
}

TEST(CliTest, UsageErrorsExitTwo) {
  // Each row has one thing wrong, so a status of 2 points to that mistake. A negative offset exits
  // with 2 here, while the same value sent through invoke exits with 1, because there it is the
  // command and not the option parser that refuses it.
  const std::vector<std::vector<std::string>> rows{
      {"carve", "--file", kImage},                                               // no --output-dir
      {"carve", "--file", kImage, "--output-dir", "/tmp/x", "--format", "xml"},  // unknown format
      {"scan", "--mode", "NTFS", "--file", kImage},                              // unknown mode
      {"scan", "--mode", "carver", "--file", kImage, "--offset", "-1"},          // negative offset
      {"scan", "--mode", "carver", "--file", kImage, "--count", "1.5"},          // fractional count
      {"ntfs-extract", "--file", kImage, "--output", "/tmp/x"},                  // no --record
      {"apfs-info", "--file", kImage, "--bogus"},
  };
  for (const auto& args : rows) {
    const RunResult r = cli(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CliTest, UnknownSubcommandIsNamed) {
  const RunResult r = cli({"restore", "--file", kImage});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "unknown subcommand: restore\nRun with --help for more information.\n");
}

TEST(CliTest, ScanPrintsWhatTheCommandAnswers) {
  // The answer given through invoke is the reference. The scan subcommand has to repeat it in both
  // formats, so the two ways into the tool cannot drift apart.
  const RunResult window =
      cli({"invoke", "run_recovery_scan",
           R"({"filePath":"fixtures/images/damaged_disk.bin","mode":"carver","offset":0,"count":100})"});
  ASSERT_EQ(window.status, 0);
  const json answer = json::parse(window.out);
  const std::string report = answer.at("report").get<std::string>();
  const std::string vfs = answer.at("vfs").get<std::string>();

  const RunResult text = cli({"scan", "--mode", "carver", "--file", kImage});
  EXPECT_EQ(text.status, 0) << text.err;
  // This report does not end with a line feed, so two are needed to finish its last line and leave
  // a blank one before the listing.
  EXPECT_EQ(text.out, report + "\n\n" + vfs);
  EXPECT_EQ(text.err, "");

  // Starts at 4096 where the reference starts at 0 and still expects the same bytes: in carver
  // mode the offset does not change the answer.
  const RunResult as_json = cli({"scan", "--mode", "carver", "--file", kImage, "--offset", "4096", "--format", "json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.out, window.out);

  const RunResult missing = cli({"scan", "--mode", "carver", "--file", "nope.img"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // The scan subcommand prints its errors as plain text on standard error. invoke sends the same
  // message as a JSON string to standard output.
  EXPECT_EQ(missing.err, "找不到指定的來源映像檔或設備：nope.img\n");
}

// A damaged volume: the JSON answer is the window's, with the damaged places;
// the text shows the report, which ends with them, then the listing; the exit
// status stays 0, since the rest of the volume was listed.
TEST(CliTest, ScanCarriesTheDamagedPlaces) {
  TempDir dir;
  std::string bytes = read_text(kRepo + "/fixtures/images/ntfs_volume_extract.bin");
  // The MFT of this volume starts at byte 16384 and its records are 1024 bytes long, so record 70
  // begins at 16384 + 71680 = 88064. Changing its fourth byte turns the signature FILE into FILX,
  // which the error below shows as 46, 49, 4c, 58.
  bytes[16384 + 70 * 1024 + 3] = 'X';  // MFT record 70 no longer reads as one
  const std::string image = (dir.path() / "damaged.img").string();
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the tool opens it.
  std::ofstream(image, std::ios::binary) << bytes;

  // count takes the word "all" here, where other calls pass a number.
  const RunResult window = cli({"invoke", "run_recovery_scan",
                                json{{"filePath", image}, {"mode", "ntfs"}, {"offset", 0}, {"count", "all"}}.dump()});
  ASSERT_EQ(window.status, 0) << window.err;
  // The command line reads the whole MFT unless told otherwise, as the window does with "all".
  const RunResult as_json = cli({"scan", "--mode", "ntfs", "--file", image, "--format", "json"});
  EXPECT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(as_json.out, window.out);
  const json answer = json::parse(as_json.out);
  EXPECT_EQ(answer.at("damage"),
            json::parse(R"([{"error":"invalid NTFS MFT record signature: [46, 49, 4c, 58]","position":88064,)"
                        R"("what":"MFT record 70"}])"));

  const RunResult text = cli({"scan", "--mode", "ntfs", "--file", image});
  EXPECT_EQ(text.status, 0) << text.err;
  const std::string report = answer.at("report").get<std::string>();
  EXPECT_TRUE(
      report.ends_with("damaged_places: 1\ndamaged_place: MFT record 70 at byte 88064: invalid NTFS MFT "
                       "record signature: [46, 49, 4c, 58]\n"))
      << report;
  // This report already ends with a line feed because of the damage lines, so one more is enough
  // for the blank line. The carver's report needs two.
  EXPECT_EQ(text.out, report + "\n" + answer.at("vfs").get<std::string>());
}

TEST(CliTest, ExtractSubcommandsAnswerTheCommandsErrors) {
  // The id travels as text and is judged by the command, as in the window.
  TempDir out;
  // The record "x" is not a number, yet the call is no usage error: the option parser passes the
  // id on as text, and the missing source is reported before the id matters.
  const RunResult missing = cli({"ntfs-extract", "--file", "nope.img", "--record", "x", "--output", out / "o"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "找不到指定的來源映像檔：nope.img\n");
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// What --output may be: a bare name is a file in the current directory; a
// directory, a name with a line break, or a place in the source's directory
// (reached by whatever path) is refused with its own message and nothing is
// written. 118880 is /frag/fragmented.bin of the exFAT fixture.
TEST(CliTest, ExtractOutputSpellings) {
  TempDir work;
  fs::create_directories(work.path() / "src" / "sub");
  fs::create_directories(work.path() / "run");
  const fs::path image = work.path() / "src" / "vol.img";
  fs::copy_file(kRepo + "/fixtures/images/exfat_image.img", image);
  // Gives the source a second name in the directory the tool runs in. Rows that use it check that
  // the directory of the link and the directory of the file it leads to are both protected.
  fs::create_symlink(image, work.path() / "run" / "vol_link.img");
  // The tool prints resolved directories in its refusals. The temporary directory may itself lie
  // behind a link, so the expected text has to be resolved in the same way.
  const std::string src = fs::canonical(work.path() / "src").string();
  const std::string run = fs::canonical(work.path() / "run").string();
  struct Row {
    std::string source;
    std::string output;
    std::string err;  // empty: written, as `written` relative to the run directory
    std::string written = {};
  };
  // Only the first row is written: its source is named by a full path in src, so a bare output
  // name lands in run, away from the source. Once the source is named through the link, run counts
  // as its directory too and the bare linked.bin is refused. The name with a line break would add
  // a line of its own to the manifest, which holds one entry per line.
  const std::vector<Row> rows{
      {image.string(), "out.bin", "", "out.bin"},
      {image.string(), "/", "output path / is a directory; name a file to create\n"},
      {image.string(), "out/.", "output path out/. is a directory; name a file to create\n"},
      {image.string(), run, "output path " + run + " is a directory; name a file to create\n"},
      {image.string(), "a\nsha256=forged.bin",
       "output path must not contain control characters such as line breaks: \"a\\nsha256=forged.bin\"\n"},
      {image.string(), src + "/sub/x.bin",
       "output path " + src + "/sub/x.bin must not be inside source directory " + src + "\n"},
      {"vol_link.img", "../src/x.bin", "output path ../src/x.bin must not be inside source directory " + src + "\n"},
      {"vol_link.img", "linked.bin", "output path linked.bin must not be inside source directory " + run + "\n"},
  };
  // Has to exist before the rows run, since out/. is meant to be refused as an existing directory.
  fs::create_directory(work.path() / "run" / "out");
  const auto mtime = fs::last_write_time(image);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.output);
    const RunResult r =
        cli({"exfat-extract", "--file", row.source, "--entry-id", "118880", "--output", row.output}, work / "run");
    EXPECT_EQ(r.err, row.err);
    if (row.err.empty()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(fs::exists(work.path() / "run" / row.written));
      // The manifest keeps the output path as it was typed, here a bare name, and not a resolved
      // one.
      EXPECT_NE(read_text(work.path() / "run" / (row.written + ".manifest.txt")).find("\noutput=" + row.output + "\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
    }
    // Checked after each row, the written one included, so a stray file next to the source is
    // blamed on the row that made it.
    EXPECT_EQ(directory_names(work.path() / "src"), (std::vector<std::string>{"sub", "vol.img"}));
    EXPECT_TRUE(fs::is_empty(work.path() / "src" / "sub"));
    EXPECT_TRUE(fs::is_empty(work.path() / "run" / "out"));
  }
  // Digest and modification time together show that the image was neither changed nor rewritten
  // with the same bytes.
  EXPECT_EQ(sha256_of_file(image), sha256_of_file(kRepo + "/fixtures/images/exfat_image.img"));
  EXPECT_EQ(fs::last_write_time(image), mtime);
}

// Describes how to scan one fixture and how to extract from it. The same offset goes to both
// calls, kept as text because it is passed straight on as an option.
struct Volume {
  std::string mode;
  std::string image;
  std::string originals;  // sha256sum lines of the files copied onto the volume
  std::string subcommand;
  std::string id_option;
  std::string offset = "0";
};

const std::vector<Volume> kVolumes{
    {"ntfs", "fixtures/images/ntfs_volume_extract.bin", "fixtures/images/ntfs_volume_extract.original.sha256",
     "ntfs-extract", "--record"},
    // The same volume behind a partition table, one MiB in.
    {"ntfs", "fixtures/images/ntfs_volume_extract_mbr.bin", "fixtures/images/ntfs_volume_extract.original.sha256",
     "ntfs-extract", "--record", "1048576"},
    {"exfat", "fixtures/images/exfat_image.img", "fixtures/images/exfat_image.originals.sha256", "exfat-extract",
     "--entry-id"},
};

// Scans `source` (the volume's image, or a device over it) with the ids of the
// scan, recovers every live original with the extract subcommand and checks
// each against its digest.
void expect_originals_recovered(const Volume& v, const std::string& source) {
  // Listing paths and sha256sum names differ only in how they start.
  const auto normalise = [](std::string path) {
    // The longest prefix has to come first. Were "/" tried before "/./", then "/./a.txt" would
    // become "./a.txt" and would not match the listing's "/a.txt", which becomes "a.txt".
    for (const std::string prefix : {"/./", "./", "/"}) {
      if (path.rfind(prefix, 0) == 0) return path.substr(prefix.size());
    }
    return path;
  };
  const RunResult scan = cli({"scan", "--mode", v.mode, "--file", source, "--offset", v.offset, "--format", "json"});
  ASSERT_EQ(scan.status, 0) << scan.err;
  std::map<std::string, std::string> live_ids;  // normalised path -> id
  std::istringstream lines(json::parse(scan.out).at("vfs").get<std::string>());
  for (std::string l; std::getline(lines, l);) {
    std::vector<std::string> cols;
    std::istringstream fields(l);
    for (std::string f; std::getline(fields, f, '\t');) cols.push_back(f);
    // Takes lines with exactly five columns: path, kind, state, size and id. Entries in another
    // state than Allocated are left out, and substr(3) on the next line strips "id=" from the last
    // column.
    if (cols.size() == 5 && cols[1] == "File" && cols[2] == "Allocated")
      live_ids[normalise(cols[0])] = cols[4].substr(3);
  }
  TempDir out;
  std::istringstream originals(read_text(kRepo + "/" + v.originals));
  int recovered = 0;
  for (std::string l; std::getline(originals, l);) {
    // A sha256sum line is 64 hex digits, two separating characters and a name, so a usable one has
    // at least 67 characters. The digest is cut at 64 and the name begins at 66.
    if (l.size() < 67) continue;
    const std::string digest = l.substr(0, 64);
    const auto it = live_ids.find(normalise(l.substr(66)));
    if (it == live_ids.end()) continue;  // deleted on the volume
    // Outputs are numbered and not named after the originals, so two files of the same name in
    // different folders cannot collide.
    const std::string output = out / fmt::format("{}.bin", recovered);
    const RunResult r =
        cli({v.subcommand, "--file", source, v.id_option, it->second, "--output", output, "--offset", v.offset});
    ASSERT_EQ(r.status, 0) << it->first << ": " << r.err;
    EXPECT_EQ(r.out.rfind("✓ 成功復原 ", 0), 0U) << r.out;
    EXPECT_EQ(sha256_of_file(output), digest) << it->first;
    ++recovered;
  }
  // Originals missing from the listing are skipped above, so a listing whose paths no longer match
  // would otherwise pass without recovering anything.
  EXPECT_GE(recovered, 5) << "too few originals matched the listing";
}

// The live files of the NTFS and exFAT fixtures, recovered by the extract
// subcommands with the ids of a scan, match the digests of the originals.
TEST(CliTest, ExtractSubcommandsRecoverTheOriginals) {
  for (const auto& v : kVolumes) {
    SCOPED_TRACE(v.image);
    expect_originals_recovered(v, v.image);
  }
}

// A block device over an image reads as that image in every subcommand: the
// same scans (the carver's report counts the device's bytes, not the 0 its
// metadata reports), the same carved files, the same recovered originals; and
// the image under the device is never written.
TEST(CliTest, BlockDeviceReadsAsItsImage) {
  struct Scan {
    std::string image;
    std::string mode;
    std::string offset;
  };
  const std::vector<Scan> scans{
      {kImage, "carver", "0"},
      {"fixtures/images/ntfs_volume_extract.bin", "ntfs", "0"},
      {"fixtures/images/ntfs_volume_extract_mbr.bin", "ntfs", "1048576"},
      {"fixtures/images/exfat_image.img", "exfat", "0"},
  };
  // Taken before any device is attached, so the comparison at the end covers the scans, the
  // carving and the extractions together.
  std::map<std::string, std::pair<std::string, std::int64_t>> before;  // image -> digest, mtime
  const auto mtime_ns = [](const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::int64_t{-1};
    // Seconds and nanoseconds are joined into one number, so even a write within the same second
    // shows up. A failed stat gives -1.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  };
  for (const auto& s : scans)
    before[s.image] = {sha256_of_file(kRepo + "/" + s.image), mtime_ns(kRepo + "/" + s.image)};

  for (const auto& s : scans) {
    SCOPED_TRACE(s.image + " " + s.mode);
    const data_recovery::testing::LoopDevice loop(kRepo + "/" + s.image);
    // Skipping leaves the whole test, so the remaining rows and the final comparison do not run
    // either.
    if (!loop.attached()) GTEST_SKIP() << loop.reason();
    const RunResult on_image = cli({"scan", "--mode", s.mode, "--file", s.image, "--offset", s.offset});
    const RunResult on_device = cli({"scan", "--mode", s.mode, "--file", loop.device(), "--offset", s.offset});
    ASSERT_EQ(on_image.status, 0) << on_image.err;
    EXPECT_EQ(on_device.status, 0) << on_device.err;
    EXPECT_EQ(on_device.out, on_image.out);
    if (s.mode == "carver") {
      // The count has to be the size of the image behind the device. A scan that trusted the size
      // in the device's metadata would report 0.
      EXPECT_NE(on_device.out.find(fmt::format("total_bytes_scanned: {}\n", fs::file_size(kRepo + "/" + kImage))),
                std::string::npos)
          << on_device.out;
      // The carve subcommand writes the same files from the device.
      TempDir out;
      const RunResult carve = cli({"carve", "--file", loop.device(), "--output-dir", out / "c", "--format", "json"});
      EXPECT_EQ(carve.status, 0) << carve.err;
      expect_carved_files(out / "c", loop.device());
      // Each carved file has its manifest next to it, so the directory holds twice as many names
      // as the table has listed rows.
      EXPECT_EQ(directory_names(out / "c").size(), listed_truth().size() * 2);
    }
  }
  for (const auto& v : kVolumes) {
    SCOPED_TRACE(v.image);
    const data_recovery::testing::LoopDevice loop(kRepo + "/" + v.image);
    if (!loop.attached()) GTEST_SKIP() << loop.reason();
    expect_originals_recovered(v, loop.device());
  }
  for (const auto& [image, seen] : before) {
    EXPECT_EQ(sha256_of_file(kRepo + "/" + image), seen.first) << image << " was written";
    EXPECT_EQ(mtime_ns(kRepo + "/" + image), seen.second) << image << " was touched";
  }
}

TEST(CliTest, CarveWritesEveryFileWithItsManifest) {
  TempDir out;
  const std::string dir = out / "new/nested";  // created when missing
  const auto before = sha256_of_file(kRepo + "/" + kImage);
  const RunResult r = cli({"carve", "--file", kImage, "--output-dir", dir, "--format", "text"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto truth = listed_truth();
  // The text output is compared whole: one tab-separated line per file in the order of the table,
  // then the totals. A new column or another order needs a change here.
  std::string expected;
  for (const auto& row : truth) {
    expected += fmt::format("{}\t{}\toffset={}\tsize={}\tsha256={}\twritten\n", row.name(), row.type, row.offset,
                            row.size, row.sha256);
  }
  expected += fmt::format("total: {} carved, {} written, 0 failed\n", truth.size(), truth.size());
  EXPECT_EQ(r.out, expected);
  expect_carved_files(dir, kImage);
  EXPECT_EQ(directory_names(dir).size(), truth.size() * 2);

  // Again into the same directory: nothing is overwritten, every file is
  // reported and the run goes on to the end.
  const RunResult again = cli({"carve", "--file", kImage, "--output-dir", dir, "--format", "json"});
  // Files that exist already count as failures, so the second run exits with 1 even though nothing
  // is damaged.
  EXPECT_EQ(again.status, 1);
  const json report = json::parse(again.out);
  EXPECT_EQ(report.at("carved").get<std::size_t>(), truth.size());
  EXPECT_EQ(report.at("failed").get<std::size_t>(), truth.size());
  EXPECT_EQ(report.at("written").get<std::size_t>(), 0U);
  // Each failure is reported in two places, in the JSON list on standard output and by name on
  // standard error, so a person at the terminal sees it even if the list goes to a file.
  for (const auto& f : report.at("files")) {
    EXPECT_EQ(f.at("error").get<std::string>().rfind("I/O error: ", 0), 0U) << f.dump();
    EXPECT_NE(again.err.find(f.at("name").get<std::string>() + ": I/O error: "), std::string::npos);
  }
  // The digests and manifests still match the first run, so the refused writes have not touched
  // what was there.
  expect_carved_files(dir, kImage);
  EXPECT_EQ(sha256_of_file(kRepo + "/" + kImage), before);
}

// A file found by its footer alone (plain PostScript) is written and marked
// unvalidated; a walked one (a DOS binary EPS) is not.
TEST(CliTest, CarveMarksFilesFoundByTheirFooterAloneAsUnvalidated) {
  TempDir work;
  const std::string ps = read_text(kRepo + "/fixtures/carver_formats/notes.ps");
  const std::string eps = read_text(kRepo + "/fixtures/carver_formats/figure_dos.eps");
  // A fixture that cannot be read comes back empty, and the image would then hold nothing to find.
  ASSERT_FALSE(ps.empty() || eps.empty());
  // Zeros surround the two files so that nothing else is carved. The second one is placed at the
  // odd offset 150001, so it is found only by a search that does not depend on sector alignment.
  std::string bytes(300'000, '\0');
  bytes.replace(4'096, ps.size(), ps);
  bytes.replace(150'001, eps.size(), eps);
  // The image gets a directory of its own because the tool refuses output in or below the source's
  // directory. Lying directly in the work directory, it would make both output directories below
  // forbidden.
  std::filesystem::create_directory(work.path() / "src");
  const std::string image = (work.path() / "src/footers.img").string();
  std::ofstream(image, std::ios::binary) << bytes;

  const RunResult text = cli({"carve", "--file", image, "--output-dir", work / "text", "--format", "text"});
  ASSERT_EQ(text.status, 0) << text.err;
  std::istringstream lines(text.out);
  std::string ps_line;
  std::string eps_line;
  std::getline(lines, ps_line);
  std::getline(lines, eps_line);
  EXPECT_EQ(ps_line.rfind(fmt::format("carved_4096_{}.ps\tPS\t", ps.size()), 0), 0U) << text.out;
  EXPECT_TRUE(ps_line.ends_with("\twritten\tunvalidated")) << ps_line;
  EXPECT_EQ(eps_line.rfind(fmt::format("carved_150001_{}.eps\tEPS\t", eps.size()), 0), 0U) << text.out;
  EXPECT_TRUE(eps_line.ends_with("\twritten")) << eps_line;

  const RunResult as_json = cli({"carve", "--file", image, "--output-dir", work / "json", "--format", "json"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  const json files = json::parse(as_json.out).at("files");
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].value("unvalidated", false), true) << files.dump();
  // A validated file has no such key at all; a value of false would fail here.
  EXPECT_FALSE(files[1].contains("unvalidated")) << files.dump();
}

// The source's directory and every directory below it are refused, however
// they are reached; the refusal comes before anything is carved or created.
TEST(CliTest, CarveRefusesTheSourcesDirectoryAndBelow) {
  TempDir work;
  fs::create_directories(work.path() / "src" / "sub");
  fs::create_directories(work.path() / "other");
  const fs::path copy = work.path() / "src" / "disk.bin";
  fs::copy_file(kRepo + "/" + kImage, copy);
  fs::create_directory_symlink(work.path() / "src", work.path() / "link");
  fs::create_symlink(copy, work.path() / "other" / "disk_link.bin");
  // The messages name the source's directory with its links resolved, while the output directory
  // appears as it was typed.
  const std::string src = fs::canonical(work.path() / "src").string();
  const std::string own = "must not be the source directory " + src;
  const std::string below = "must not be inside the source directory " + src;
  struct Row {
    std::string source;
    std::string dir;
    std::string expected;  // the end of the message
  };
  const std::string w = work.path().string();
  // Different spellings of one place have to get the same answer: a trailing slash, a dot, a way
  // back through "..", a link to the directory. src/sub/new/nested does not exist, so its place
  // has to be judged from the part of the path that does.
  const std::vector<Row> rows{
      {copy.string(), w + "/src", own},
      {copy.string(), w + "/src/", own},
      {copy.string(), w + "/src/.", own},
      {copy.string(), w + "/src/sub/..", own},
      {copy.string(), w + "/link", own},
      {copy.string(), w + "/src/sub", below},
      {copy.string(), w + "/src/sub/new/nested", below},  // still to be created
      {copy.string(), w + "/link/sub", below},
      // The source through a link in another directory: its real directory.
      {w + "/other/disk_link.bin", w + "/src/sub", below},
      {w + "/other/disk_link.bin", w + "/other",
       "must not be the source directory " + fs::canonical(work.path() / "other").string()},
  };
  const auto before = sha256_of_file(copy);
  const auto mtime = fs::last_write_time(copy);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source + " -> " + row.dir);
    const RunResult r = cli({"carve", "--file", row.source, "--output-dir", row.dir, "--format", "text"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "output directory " + row.dir + " " + row.expected + "\n");
    EXPECT_EQ(directory_names(work.path() / "src"), (std::vector<std::string>{"disk.bin", "sub"}));
    // Also shows that the refused src/sub/new/nested was not created on the way to the refusal.
    EXPECT_TRUE(fs::is_empty(work.path() / "src" / "sub"));
  }
  // A hard link of the source in the output directory makes it one of the source's.
  fs::create_hard_link(copy, work.path() / "other" / "hard.bin");
  // The source is named by its own path here, so what ties it to the other directory is the hard
  // link just made there, a second name for the same file.
  const RunResult hard = cli({"carve", "--file", copy.string(), "--output-dir", w + "/other"});
  EXPECT_EQ(hard.status, 1);
  EXPECT_EQ(hard.err, "output directory " + w + "/other must not be the source directory " +
                          fs::canonical(work.path() / "other").string() + "\n");
  EXPECT_EQ(sha256_of_file(copy), before);
  EXPECT_EQ(fs::last_write_time(copy), mtime);
}

// The bad-sector map is replaced when it exists, so it is refused wherever
// replacing it could reach the source: the source's own name, its directory and
// below, a directory holding another link to it. Nothing there changes; a map
// elsewhere is written.
TEST(CliTest, BadSectorMapIsKeptAwayFromTheSource) {
  TempDir work;
  fs::create_directories(work.path() / "src" / "sub");
  fs::create_directories(work.path() / "other");
  fs::create_directories(work.path() / "maps");
  const fs::path copy = work.path() / "src" / "disk.bin";
  fs::copy_file(kRepo + "/" + kImage, copy);
  fs::create_hard_link(copy, work.path() / "other" / "hard.bin");
  const std::string w = work.path().string();
  // In order: the source itself, a file beside it, one in a folder below it, another hard link to
  // it, and a new file beside that link.
  const std::vector<std::string> refused_maps{copy.string(), w + "/src/map.txt", w + "/src/sub/map.txt",
                                              w + "/other/hard.bin", w + "/other/map.txt"};
  // One command of each kind that takes the option. Their other arguments are in order, so a
  // refusal can be put down to the map's path.
  const std::vector<std::vector<std::string>> commands{
      {"scan", "--mode", "carver", "--file", copy.string()},
      {"carve", "--file", copy.string(), "--output-dir", w + "/out"},
      {"ntfs-extract", "--file", copy.string(), "--record", "0", "--output", w + "/out.bin"},
  };
  const auto before = sha256_of_file(copy);
  const auto mtime = fs::last_write_time(copy);
  for (const auto& command : commands) {
    for (const auto& map : refused_maps) {
      SCOPED_TRACE(command.front() + " --bad-sector-map " + map);
      auto argv = command;
      argv.insert(argv.end(), {"--bad-sector-map", map});
      const RunResult r = cli(argv);
      EXPECT_EQ(r.status, 1);
      // Only the common part of the message is checked, because its wording depends on which rule
      // the path breaks.
      EXPECT_NE(r.err.find("must not be"), std::string::npos) << r.err;
      EXPECT_EQ(sha256_of_file(copy), before);
      EXPECT_EQ(sha256_of_file(work.path() / "other" / "hard.bin"), before);
      EXPECT_EQ(fs::last_write_time(copy), mtime);
      EXPECT_EQ(directory_names(work.path() / "src"), (std::vector<std::string>{"disk.bin", "sub"}));
      EXPECT_TRUE(fs::is_empty(work.path() / "src" / "sub"));
      // A map or a temporary file left next to the hard link would show up as an additional name.
      EXPECT_EQ(directory_names(work.path() / "other"), (std::vector<std::string>{"hard.bin"}));
    }
  }
  // The counterpart to the refusals: the same source with a map in an unrelated directory
  // succeeds, so the option is not simply refused each time.
  const RunResult ok =
      cli({"scan", "--mode", "carver", "--file", copy.string(), "--bad-sector-map", w + "/maps/m.txt"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(fs::exists(work.path() / "maps" / "m.txt"));
}

// A full file system: the files that do not fit are reported as failed, none
// is left torn or without its manifest, and once there is room a second run
// writes them all.
TEST(CliTest, CarveOnAFullFileSystemLeavesNoTornFiles) {
  TempDir work;
  const fs::path full = work.path() / "full";
  fs::create_directory(full);
  // Too small for the fixture's 141,593-byte JPEG.
  if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=128k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  // Declared after the temporary directory and so destroyed before it: the mount has to go before
  // its directory can be removed. The detaching form works even if something still holds the
  // mount.
  struct Unmount {
    fs::path where;
    ~Unmount() { ::umount2(where.c_str(), MNT_DETACH); }
  } unmount{full};
  const RunResult r = cli({"carve", "--file", kImage, "--output-dir", full.string(), "--format", "json"});
  EXPECT_EQ(r.status, 1) << r.err;
  const json report = json::parse(r.out);
  const auto truth = listed_truth();
  // Without at least one file that did not fit, the checks below would say nothing about a full
  // file system.
  ASSERT_GT(report.at("failed").get<std::size_t>(), 0U) << "the fixture fits in 256 KiB; the test shows nothing";
  // Counted from the individual entries and then compared with the report's own total, so the two
  // cannot disagree unnoticed.
  std::size_t written = 0;
  for (const auto& f : report.at("files")) {
    const fs::path file = f.at("output").get<std::string>();
    if (f.at("error").is_null()) {
      ++written;
      EXPECT_EQ(fs::file_size(file), f.at("size").get<std::uint64_t>()) << file;
      EXPECT_EQ(sha256_of_file(file), f.at("sha256").get<std::string>()) << file;
      EXPECT_TRUE(fs::exists(file.string() + ".manifest.txt")) << file;
    } else {
      EXPECT_EQ(f.at("error").get<std::string>(), "I/O error: " + std::string(std::strerror(ENOSPC))) << file;
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_FALSE(fs::exists(file.string() + ".manifest.txt")) << file;
    }
  }
  EXPECT_EQ(report.at("written").get<std::size_t>(), written);
  EXPECT_EQ(directory_names(full).size(), written * 2);  // nothing else: no pieces, no temporary files

  // More room: the same run fills in what was missing and refuses what is there.
  ASSERT_EQ(::mount("tmpfs", full.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << std::strerror(errno);
  // The status is left unchecked, since files from the first run are refused as existing. What
  // counts is that this run writes as many files as failed before.
  const RunResult again = cli({"carve", "--file", kImage, "--output-dir", full.string(), "--format", "json"});
  const json second = json::parse(again.out);
  EXPECT_EQ(second.at("written").get<std::size_t>(), report.at("failed").get<std::size_t>());
  expect_carved_files(full, kImage);
}

// Run in the source's own directory with its bare name, as a user typing
// "--file disk.bin" there would: the files are written, not refused one by one.
TEST(CliTest, CarveFromTheSourcesDirectoryByBareName) {
  TempDir work;
  fs::create_directory(work.path() / "src");
  fs::copy_file(kRepo + "/" + kImage, work.path() / "src" / "disk.bin");
  const std::string dir = work / "out";
  const RunResult r = cli({"carve", "--file", "disk.bin", "--output-dir", dir}, work / "src");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  // A bare name is recorded with a leading ./ in the manifest, and that spelling is expected here
  // and for vol.img below.
  expect_carved_files(dir, "./disk.bin");

  // The extract subcommands likewise; 118880 is /frag/fragmented.bin of the exFAT fixture.
  fs::copy_file(kRepo + "/fixtures/images/exfat_image.img", work.path() / "src" / "vol.img");
  const RunResult one =
      cli({"exfat-extract", "--file", "vol.img", "--entry-id", "118880", "--output", work / "frag.bin"}, work / "src");
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  const std::string originals = read_text(kRepo + "/fixtures/images/exfat_image.originals.sha256");
  // The match starts at the two blanks between digest and name, so the 64 characters in front of
  // it are the digest.
  const auto at = originals.find("  ./frag/fragmented.bin\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(sha256_of_file(work / "frag.bin"), originals.substr(at - 64, 64));
  EXPECT_EQ(read_text(work / "frag.bin.manifest.txt").rfind("source=./vol.img\n", 0), 0U);
}

// ---------------------------------------------------------------- progress

TEST(CliTest, ProgressOnlyOnATerminal) {
  TempDir out;
  // Both output streams are pipes here, so this run shows the silent case.
  const RunResult plain = cli({"carve", "--file", kImage, "--output-dir", out / "plain"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(plain.out.find('\r'), std::string::npos);

  if (::access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  const std::string line =
      fmt::format("{} carve --file {} --output-dir {}", shell_quote(kCli), kImage, shell_quote(out / "tty"));
  // script(1) runs the line under a pseudo-terminal and copies what appears there to its own
  // standard output. -e hands on the line's exit status, and the typescript goes to /dev/null.
  // Progress and answer arrive mixed in tty.out, as a user would see them.
  const RunResult tty = run({"/usr/bin/script", "-q", "-e", "-c", line, "/dev/null"});
  ASSERT_EQ(tty.status, 0) << tty.out << tty.err;
  // Redrawn in place: carriage return, erase line, then bytes, rate and time left.
  EXPECT_NE(tty.out.find("\r\x1b[Kcarving: "), std::string::npos) << tty.out;
  // The last redraw shows the complete state, with all 3 MiB done and no time left. It is drawn
  // even if the previous one was less than a tenth of a second earlier.
  EXPECT_NE(tty.out.find("3.00 MiB / 3.00 MiB (100.0%)"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("/s, 00:00 left"), std::string::npos) << tty.out;
  EXPECT_NE(tty.out.find("total: "), std::string::npos);
  expect_carved_files(out / "tty", kImage);

  // Scanning in carver mode shows it too, and the answer is unchanged.
  const RunResult scan_tty =
      run({"/usr/bin/script", "-q", "-e", "-c",
           fmt::format("{} scan --mode carver --file {}", shell_quote(kCli), kImage), "/dev/null"});
  EXPECT_NE(scan_tty.out.find("\r\x1b[Kcarving: "), std::string::npos);
  // The progress line is finished before the answer starts.
  EXPECT_NE(scan_tty.out.find(" left\r\nCarver Scan Complete\r\n"), std::string::npos) << scan_tty.out;
  const RunResult scan_plain = cli({"scan", "--mode", "carver", "--file", kImage});
  EXPECT_EQ(scan_plain.err, "");
  ASSERT_FALSE(scan_plain.out.empty());
  // The terminal turns each line feed into CR LF.
  EXPECT_NE(scan_tty.out.find(replace_all(scan_plain.out, "\n", "\r\n")), std::string::npos) << scan_tty.out;

  // Mode "ntfs" follows the reading of its MFT records: all 139 records of 1 KiB.
  const std::string ntfs_image = kRepo + "/fixtures/images/ntfs_volume_extract.bin";
  const RunResult ntfs_tty =
      run({"/usr/bin/script", "-q", "-e", "-c",
           fmt::format("{} scan --mode ntfs --file {}", shell_quote(kCli), ntfs_image), "/dev/null"});
  ASSERT_EQ(ntfs_tty.status, 0) << ntfs_tty.out;
  // The MFT has 139 records of 1024 bytes, 142,336 bytes in all, which the line shows as 139.00
  // KiB.
  EXPECT_NE(ntfs_tty.out.find("\r\x1b[Kreading MFT records: 139.00 KiB / 139.00 KiB (100.0%)"), std::string::npos)
      << ntfs_tty.out;
  const RunResult ntfs_plain = cli({"scan", "--mode", "ntfs", "--file", ntfs_image});
  EXPECT_EQ(ntfs_plain.err, "");
  EXPECT_NE(ntfs_tty.out.find(replace_all(ntfs_plain.out, "\n", "\r\n")), std::string::npos) << ntfs_tty.out;
}

// --progress json: every line on standard error is one JSON object; the bytes
// done never fall and end at the total; standard output is the same answer as
// without progress.
TEST(CliTest, ProgressAsJsonLines) {
  TempDir out;
  const std::string ntfs_image = "fixtures/images/ntfs_volume_extract.bin";
  const std::uint64_t carver_total = fs::file_size(kRepo + "/" + kImage);
  struct Case {
    std::string name;
    std::vector<std::string> args;  // without --progress
    std::string phase;
    std::uint64_t total;
    // False for the two commands that write files: a plain second run would meet the output of the
    // first and be refused.
    bool same_stdout;  // the answer can be compared with a plain run
  };
  const std::vector<Case> cases = {
      {"carve", {"carve", "--file", kImage, "--output-dir", out / "json"}, "carver", carver_total, false},
      {"scan carver", {"scan", "--mode", "carver", "--file", kImage}, "carver", carver_total, true},
      {"scan ntfs", {"scan", "--mode", "ntfs", "--file", ntfs_image}, "ntfs", 139 * 1024, true},
      {"scan ntfs json",
       {"scan", "--mode", "ntfs", "--file", ntfs_image, "--format", "json"},
       "ntfs",
       139 * 1024,
       true},
      // The record is read where it lies, then its data streamed: record 0's
      // data is the MFT itself, 142,336 bytes.
      {"ntfs-extract",
       {"ntfs-extract", "--file", ntfs_image, "--record", "0", "--output", out / "mft.bin"},
       "ntfs",
       142336,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--progress", "json"});
    const RunResult r = cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.err);
    std::uint64_t last = 0;
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      // The last argument turns exceptions off. A line that is no JSON gives a discarded value,
      // which fails the next check with the line in its message.
      const json object = json::parse(line, nullptr, false);
      ASSERT_TRUE(object.is_object()) << "not a JSON object: " << line;
      EXPECT_EQ(object.value("phase", ""), c.phase) << line;
      ASSERT_TRUE(object["done"].is_number_unsigned() && object["total"].is_number_unsigned()) << line;
      ASSERT_TRUE(object["rate_bytes_per_second"].is_number()) << line;
      // The time left is null as long as no rate is known, so a reader of these lines has to
      // accept both.
      ASSERT_TRUE(object["seconds_left"].is_number() || object["seconds_left"].is_null()) << line;
      EXPECT_EQ(object["total"].get<std::uint64_t>(), c.total) << line;
      const auto done = object["done"].get<std::uint64_t>();
      // Starts from 0 and compares each line with the one before; equal values are allowed, a step
      // back is not.
      EXPECT_GE(done, last) << line;
      EXPECT_GE(object["rate_bytes_per_second"].get<double>(), 0.0) << line;
      last = done;
      ++count;
    }
    ASSERT_GT(count, 0) << "no progress lines";
    // The final line has to reach the total, even though lines in between may be dropped to keep
    // the rate down.
    EXPECT_EQ(last, c.total) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    if (c.same_stdout) {
      const RunResult plain = cli(c.args);
      EXPECT_EQ(r.out, plain.out);
      EXPECT_EQ(plain.err, "") << "no progress without the option when standard error is no terminal";
    }
  }
  expect_carved_files(out / "json", kImage);

  const RunResult bad = cli({"scan", "--mode", "carver", "--file", kImage, "--progress", "xml"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  const RunResult help = cli({"scan", "--help"});
  // The format of the progress lines is documented in the help itself, so renaming a key needs a
  // change there too.
  EXPECT_NE(help.out.find("rate_bytes_per_second"), std::string::npos) << help.out;
}

// ---------------------------------------------------------------- previews

// A preview line as the page writes it, run through a shell as the user would
// paste it, and compared with what the window's command answers for the same
// request. Output paths in /tmp are moved into a private directory so that a
// run never meets a file of an earlier run (the tool never overwrites).
struct Preview {
  std::string line;
  std::string mode;    // "ntfs", "exfat", "apfs", "carver"
  std::string source;  // as the page sends it
  std::string id;
  std::string output;       // as written in the line
  bool private_tmp = true;  // move an output under /tmp into a private directory
};

// These lines need not succeed. For the NTFS, exFAT and APFS samples check_preview asks for the
// same outcome as the window's command, success or error; the carver sample has to succeed.
std::vector<Preview> sample_previews() {
  return {
      {"data-recovery-cli ntfs-extract --file fixtures/images/ntfs_volume_extract.bin --record 0 --output "
       "/tmp/recovered_report.txt",
       "ntfs", "fixtures/images/ntfs_volume_extract.bin", "0", "/tmp/recovered_report.txt"},
      {"data-recovery-cli exfat-extract --file fixtures/images/exfat_image.img --entry-id 65536 --output "
       "/tmp/recovered_image.jpg",
       "exfat", "fixtures/images/exfat_image.img", "65536", "/tmp/recovered_image.jpg"},
      {"data-recovery-cli apfs-info --file fixtures/images/apfs_container.img", "apfs",
       "fixtures/images/apfs_container.img", "", ""},
      {"data-recovery-cli carve --file fixtures/images/damaged_disk.bin --output-dir /tmp/carved_output_dir --format "
       "text",
       "carver", "fixtures/images/damaged_disk.bin", "", "/tmp/carved_output_dir"},
  };
}

// The preview the page writes after a real scan of `source` in `mode`: the id is
// that of the first "File" line of the listing, or "0".
Preview preview_after_scan(const std::string& mode, const std::string& source, const std::string& output) {
  const RunResult scan = cli({"invoke", "run_recovery_scan",
                              json{{"filePath", source}, {"mode", mode}, {"offset", 0}, {"count", 100}}.dump()});
  // Stays "0" when the scan fails or lists no file, so there is still a line to run and compare.
  std::string id = "0";
  if (scan.status == 0) {
    std::istringstream lines(json::parse(scan.out).at("vfs").get<std::string>());
    for (std::string l; std::getline(lines, l);) {
      std::vector<std::string> cols;
      std::istringstream fields(l);
      for (std::string f; std::getline(fields, f, '\t');) cols.push_back(f);
      // Accepts more than five columns, because a carved file with gaps has a further "missing="
      // column. The first file is taken whatever its state, so a deleted one can be chosen as
      // well.
      if (cols.size() >= 5 && cols[1] == "File" && cols[4].rfind("id=", 0) == 0) {
        id = cols[4].substr(3);
        break;
      }
    }
  }
  const std::string q_source = shell_quote(source);
  const std::string q_output = shell_quote(output);
  std::string line;
  if (mode == "ntfs") {
    line = fmt::format("data-recovery-cli ntfs-extract --file {} --record {} --output {}", q_source, shell_quote(id),
                       q_output);
  } else if (mode == "exfat") {
    line = fmt::format("data-recovery-cli exfat-extract --file {} --entry-id {} --output {}", q_source, shell_quote(id),
                       q_output);
  } else if (mode == "apfs") {
    line = fmt::format("data-recovery-cli apfs-info --file {}", q_source);
  } else {
    line = fmt::format("data-recovery-cli carve --file {} --output-dir {} --format text", q_source, q_output);
  }
  return {line, mode, source, id, output};
}

void check_preview(const Preview& p) {
  SCOPED_TRACE(p.line);
  // The tool never overwrites, so the pasted line and the window's command each get a directory of
  // their own to write the same file to.
  TempDir private_tmp;
  TempDir window_tmp;
  std::string line = p.line;
  std::string cli_output;
  if (!p.output.empty()) {
    // substr(5) removes "/tmp/": /tmp/recovered_report.txt becomes recovered_report.txt inside the
    // private directory. Other paths, or a preview with private_tmp off, stay as they are.
    cli_output = p.private_tmp && p.output.rfind("/tmp/", 0) == 0 ? private_tmp / p.output.substr(5) : p.output;
    // The path is replaced in its quoted form, since that is how it stands in the line. Searching
    // for the plain form would miss a path that contains a quote.
    line = replace_all(line, shell_quote(p.output), shell_quote(cli_output));
  }
  const RunResult r = shell(line);

  if (p.mode == "carver") {
    ASSERT_EQ(r.status, 0) << r.err;
    // Compares with the truth table of the damaged disk, so a carver preview has to name that
    // image or a copy of it.
    expect_carved_files(cli_output, p.source);
    EXPECT_NE(r.out.find(fmt::format("total: {} carved, {} written, 0 failed\n", listed_truth().size(),
                                     listed_truth().size())),
              std::string::npos);
    // Each carved file is what the window's extraction of that id writes.
    for (const auto& row : listed_truth()) {
      const std::string window_out = window_tmp / row.name();
      const RunResult w = cli({"invoke", "run_recovery_extract",
                               json{{"filePath", p.source},
                                    {"mode", "carver"},
                                    {"offset", 0},
                                    {"selectedId", std::to_string(row.offset)},
                                    {"outputPath", window_out}}
                                   .dump()});
      ASSERT_EQ(w.status, 0) << w.out;
      EXPECT_EQ(sha256_of_file(window_out), sha256_of_file(fs::path(cli_output) / row.name()));
    }
    return;
  }

  if (p.mode == "apfs") {
    const RunResult w = cli({"invoke", "run_recovery_scan",
                             json{{"filePath", p.source}, {"mode", "apfs"}, {"offset", 0}, {"count", 0}}.dump()});
    // An error is a valid result as long as both sides agree on it; the branches below then
    // compare the messages.
    ASSERT_EQ(r.status, w.status) << r.err << w.out;
    const json answer = json::parse(w.out);
    if (w.status == 0) {
      const std::string report = answer.at("report").get<std::string>();
      const std::string vfs = answer.at("vfs").get<std::string>();
      std::string expected = report;
      // Rebuilds the text layout from the JSON answer: the report ends with exactly the line feed
      // it has or one that is added, then a blank line and the listing follow if there is one.
      if (expected.empty() || expected.back() != '\n') expected += '\n';
      if (!vfs.empty()) expected += "\n" + vfs;
      EXPECT_EQ(r.out, expected);
    } else {
      EXPECT_EQ(r.err, answer.get<std::string>() + "\n");
    }
    return;
  }

  // ntfs-extract and exfat-extract against run_recovery_extract.
  const std::string window_out = window_tmp / "recovered.bin";
  const RunResult w = cli(
      {"invoke", "run_recovery_extract",
       json{{"filePath", p.source}, {"mode", p.mode}, {"offset", 0}, {"selectedId", p.id}, {"outputPath", window_out}}
           .dump()});
  ASSERT_EQ(r.status, w.status) << r.out << r.err << w.out;
  // The answer contains the output path, and the two runs wrote to different places. Putting the
  // command line's path into the window's answer makes the texts comparable.
  const std::string answer = replace_all(json::parse(w.out).get<std::string>(), window_out, cli_output);
  if (w.status == 0) {
    EXPECT_EQ(r.out, answer + "\n");
    EXPECT_EQ(sha256_of_file(cli_output), sha256_of_file(window_out));
    EXPECT_TRUE(fs::exists(cli_output + ".manifest.txt"));
  } else {
    EXPECT_EQ(r.err, answer + "\n");
    // After a failure no output file may remain, not even an empty one.
    EXPECT_FALSE(fs::exists(cli_output));
  }
}

TEST(PreviewTest, SampleLinesRunAsTheWindowAnswers) {
  for (const auto& p : sample_previews()) check_preview(p);
}

TEST(PreviewTest, LinesAfterRealScansOfTheFixtures) {
  // The APFS row has no output because apfs-info only prints; check_preview then leaves the line
  // as it is.
  for (const auto& [mode, source, output] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ntfs", "fixtures/images/ntfs_volume_extract.bin", "/tmp/recovered_report.txt"},
           {"exfat", "fixtures/images/exfat_image.img", "/tmp/recovered_image.jpg"},
           {"apfs", "fixtures/images/apfs_container.img", ""},
           {"carver", "fixtures/images/damaged_disk.bin", "/tmp/carved_output_dir"}}) {
    check_preview(preview_after_scan(mode, source, output));
  }
}

TEST(PreviewTest, QuotedPathsReachTheToolUnchanged) {
  TempDir work;
  // The blank and the quote are chosen to need shell quoting. The output goes beside this
  // directory and not into it, because the tool refuses to write next to the source.
  const fs::path odd_dir = work.path() / "My Disk's";
  fs::create_directory(odd_dir);
  const std::string source = (odd_dir / "it's a disk.bin").string();
  fs::copy_file(kRepo + "/" + kImage, source);
  const std::string output = work / "out dir";
  Preview p = preview_after_scan("carver", source, output);
  // The output already lies in a private directory, and moving it would replace the very path
  // whose quoting is tested.
  p.private_tmp = false;
  // Makes sure the line really holds an escaped quote; without one the test would pass and show
  // nothing about it.
  EXPECT_NE(p.line.find("'\\''"), std::string::npos) << p.line;
  check_preview(p);
}

// ---------------------------------------------------------------------------
// A failing disk, through the kernel: the FUSE fault injector serves the carver
// fixture with one bad sector inside a JPEG and a bad run in filler.

struct FailingDisk {
  std::unique_ptr<data_recovery::testing::FaultMount> mount;
  // Each range runs from its first byte up to but not including its end: 251,392 - 250,880 is one
  // sector of 512 bytes, and the second covers 4096 bytes, or eight sectors.
  std::vector<data_recovery::core::ByteInterval> bad{{250'880, 251'392}, {2'097'152, 2'101'248}};
};

TEST(CliFailingMedia, CarveGoesOnPastBadSectorsAndMapsThem) {
  FailingDisk disk;
  std::vector<data_recovery::testing::FaultMount::Bad> bad;
  // The mount takes start and length, while the intervals hold start and end, so each one is
  // converted.
  for (const auto& r : disk.bad) bad.push_back({r.begin, r.length()});
  auto mount = data_recovery::testing::FaultMount::mount({kRepo + "/" + kImage, bad, 1});
  if (!mount) GTEST_SKIP() << "FUSE fault injection unavailable: " << mount.error();
  TempDir work;
  const auto carve = cli({"carve", "--file", (*mount)->file().string(), "--output-dir", work / "out", "--format",
                          "json", "--bad-sector-map", work / "map.txt"});
  // Unreadable sectors do not make the run fail. They are reported in the totals, in the partial
  // file's entry and in the map.
  ASSERT_EQ(carve.status, 0) << carve.err;
  const json answer = json::parse(carve.out);
  EXPECT_EQ(answer["unreadable_bytes"], 512 + 4096);
  EXPECT_EQ(answer["unreadable_ranges"], 2);
  std::map<std::uint64_t, json> by_offset;
  for (const auto& f : answer["files"]) by_offset[f["offset"].get<std::uint64_t>()] = f;

  // Every listed file of the fixture is carved; the one over the bad sector
  // is partial, with zeros where the sector was, and says so.
  std::ifstream truth(kTruth);
  std::size_t checked = 0;
  for (std::string line; std::getline(truth, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream row(line);
    std::string type, sha, listed;
    std::uint64_t offset = 0, size = 0;
    row >> type >> offset >> size >> sha >> listed;
    if (listed != "yes") continue;
    SCOPED_TRACE(type + " at " + std::to_string(offset));
    ASSERT_TRUE(by_offset.contains(offset)) << carve.out;
    const json& file = by_offset[offset];
    EXPECT_EQ(file["size"], size);
    // The JPEG starts at 199,680 and the bad sector at 250,880, which is byte 51,200 of the file.
    // Missing ranges count from the start of the file, so 512 bytes give 51200 to 51712. The size
    // stays complete because the gap is filled, but the digest no longer matches.
    if (offset == 199'680) {
      EXPECT_EQ(file["status"], "partial");
      EXPECT_EQ(file["missing_ranges"], json::parse("[[51200, 51712]]"));
      EXPECT_NE(file["sha256"], sha);
      std::ifstream manifest(file["manifest"].get<std::string>());
      const std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("status=partial\nmissing_range=51200-51712\n"), std::string::npos) << text;
    } else {
      EXPECT_FALSE(file.contains("status"));
      EXPECT_EQ(file["sha256"], sha);
    }
    ++checked;
  }
  // Guards against a table that cannot be read or has lost its marks: the loop would then compare
  // nothing and still pass.
  EXPECT_EQ(checked, 8U);

  // The map holds exactly the injected sectors, as ddrescue's own tool reads it.
  auto map = data_recovery::core::read_mapfile(work / "map.txt");
  ASSERT_TRUE(map.has_value()) << map.error().display();
  std::vector<data_recovery::core::ByteInterval> mapped;
  for (const auto& r : map->rows) {
    // In the map's format a minus sign marks bad sectors. Rows hold position and size, which are
    // turned back into start and end for the comparison.
    if (r.status == '-') mapped.push_back({r.pos, r.pos + r.size});
  }
  EXPECT_EQ(mapped, disk.bad);
  if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0) {
    std::printf("ddrescuelog not installed: the map is checked by our own reader only\n");
  } else {
    const auto listed = run({"ddrescuelog", "-b", "512", "--list-blocks=-", work / "map.txt"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    std::string expected;
    for (const auto& r : disk.bad) {
      // Lists the sector numbers expected from ddrescuelog: 250,880 / 512 = 490 for the first
      // range, then 4096 to 4103 for the second.
      for (std::uint64_t at = r.begin; at < r.end; at += 512) expected += std::to_string(at / 512) + "\n";
    }
    EXPECT_EQ(listed.out, expected);
  }
}

TEST(CliFailingMedia, ScanReportsTheUnreadableRangesAndThePartialFile) {
  std::vector<data_recovery::testing::FaultMount::Bad> bad{{250'880, 512}, {2'097'152, 4096}};
  auto mount = data_recovery::testing::FaultMount::mount({kRepo + "/" + kImage, bad, 0});
  if (!mount) GTEST_SKIP() << "FUSE fault injection unavailable: " << mount.error();
  const auto scan = cli({"scan", "--mode", "carver", "--file", (*mount)->file().string()});
  ASSERT_EQ(scan.status, 0) << scan.err;
  // 512 and 4096 bytes make the 4608 reported here. The second range lies in filler, so it counts
  // in the totals without making any file partial.
  EXPECT_NE(scan.out.find("confidence_average: 1.00\nunreadable_bytes: 4608\nunreadable_ranges: 2\n"),
            std::string::npos)
      << scan.out;
  // The gap is a sixth column after the id, so a reader of the listing must not assume five
  // columns.
  EXPECT_NE(scan.out.find("/carved_199680_141593.jpg\tFile\tAllocated\tsize=141593\tid=199680\tmissing=51200-51712\n"),
            std::string::npos)
      << scan.out;
  // Recovering the partial file says so, with the range, and writes the map.
  TempDir work;
  const json args{{"filePath", (*mount)->file().string()},
                  {"mode", "carver"},
                  {"offset", 0},
                  {"selectedId", "199680"},
                  {"outputPath", work / "x.jpg"}};
  const auto extract = cli({"invoke", "run_recovery_extract", args.dump()});
  ASSERT_EQ(extract.status, 0) << extract.err;
  const std::string message = json::parse(extract.out).get<std::string>();
  // A partial recovery still exits with 0, so a caller has to read the message to learn that bytes
  // are missing.
  EXPECT_EQ(message.rfind("⚠ 僅部分復原彫刻檔案", 0), 0U) << message;
  EXPECT_NE(message.find("51200-51712"), std::string::npos) << message;
  const auto mapped = cli({"ntfs-extract", "--file", (*mount)->file().string(), "--record", "0", "--output",
                           work / "y.bin", "--bad-sector-map", work / "extract_map.txt"});
  // The status is not looked at: this fixture is made for the carver, and the point is that the
  // map is written even so. The tool's message is printed if it is not.
  EXPECT_TRUE(fs::exists(work / "extract_map.txt")) << mapped.err;
  // The clean image's report has neither line.
  const auto clean = cli({"scan", "--mode", "carver", "--file", kImage});
  ASSERT_EQ(clean.status, 0) << clean.err;
  // The two lines appear only when something could not be read, so a healthy source gives the
  // report it always did.
  EXPECT_EQ(clean.out.find("unreadable"), std::string::npos);
  EXPECT_EQ(clean.out.find("missing="), std::string::npos);
}

// Bulk recovery from the shell: the selection options, the summary and the
// report, and the usage errors of the options.
TEST(CliRecover, SelectionsLandInTheirFolders) {
  struct Row {
    std::vector<std::string> options;
    std::vector<std::string> files;  // relative to the output directory
  };
  // With no options the deleted files are recovered and land under deleted/; --live puts its
  // selection under live/. --path keeps the folder's own place below that, and --ids picks single
  // entries from any folder.
  const Row rows[] = {
      {{}, {"deleted/frag_deleted.bin", "deleted/gone/a.txt", "deleted/gone/b.bin", "deleted/gone/sub/c.txt"}},
      {{"--path", "/gone"}, {"deleted/gone/a.txt", "deleted/gone/b.bin", "deleted/gone/sub/c.txt"}},
      {{"--ids", "49152,29056"}, {"deleted/frag_deleted.bin", "deleted/gone/sub/c.txt"}},
      {{"--live", "--path", "/homes"}, {"live/homes/keep.txt", "live/homes/new_home_with_a_long_name/note.txt"}},
  };
  for (const auto& row : rows) {
    TempDir out;
    std::vector<std::string> args{
        "recover",      "--mode",           "exfat", "--file", "fixtures/images/exfat_deleted.img",
        "--output-dir", out.path().string()};
    args.insert(args.end(), row.options.begin(), row.options.end());
    const auto run = cli(args);
    const std::string label = row.options.empty() ? "default" : row.options.front();
    ASSERT_EQ(run.status, 0) << label << ": " << run.err;
    EXPECT_NE(run.out.find("failed: 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("report: " + out / "recovery-report.json\n"), std::string::npos) << run.out;
    std::set<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out.path())) {
      const std::string relative = fs::relative(e.path(), out.path()).string();
      // The reports lie in the same directory as the recovered files and are left out of the
      // comparison by their name.
      if (e.is_regular_file() && relative.rfind("recovery-report", 0) != 0) files.insert(relative);
    }
    for (const auto& file : row.files) EXPECT_TRUE(files.contains(file)) << label << ": " << file;
    if (row.options.size() < 2 || row.options.front() != "--live") {
      for (const auto& file : files) EXPECT_EQ(file.rfind("deleted/", 0), 0U) << label << ": " << file;
    }
    // The exact number is checked for rows with a selection. The first row names files that have
    // to be there and leaves room for more.
    if (!row.options.empty()) {
      EXPECT_EQ(files.size(), row.files.size()) << label;
    }
  }
}

TEST(CliRecover, UsageErrorsExitWithTwo) {
  TempDir out;
  const std::vector<std::string> base{"recover", "--file", "fixtures/images/exfat_deleted.img", "--output-dir",
                                      out.path().string()};
  // Two choices of what to recover exclude each other, apfs is no mode for bulk recovery, and one
  // bad id spoils the whole list even though 12 is a valid number.
  const std::vector<std::vector<std::string>> rows{
      {"--mode", "exfat", "--deleted", "--live"},
      {"--mode", "exfat", "--live", "--all"},
      {"--mode", "apfs"},
      {"--mode", "exfat", "--ids", "12,x"},
  };
  for (const auto& extra : rows) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    const auto run = cli(args);
    EXPECT_EQ(run.status, 2) << extra.back() << ": " << run.err;
  }
  EXPECT_NE(cli({"recover", "--file", "fixtures/images/exfat_deleted.img", "--output-dir", out.path().string(),
                 "--mode", "exfat", "--ids", "12,x"})
                .err.find("--ids: \"x\": invalid digit found in string"),
            std::string::npos);
  // A usage error is found before anything is written, so the shared output directory is still
  // empty after all these runs.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// A run stopped by a signal while it still reads the source writes nothing
// and says so.
TEST(CliRecover, TerminatedWhileReadingWritesNothing) {
  TempDir src;
  TempDir out;
  const auto image = src / "big.img";
  std::ofstream(image, std::ios::binary) << "x";
  // Extends the one-byte file to 8 GiB without storing the rest, which reads as zeros. The size is
  // there to keep the tool reading when the signal arrives a second later.
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(std::uint64_t{8} << 30)), 0);
  // The tool runs in the background so that the shell can signal it by its process id. wait comes
  // last, so the tool's exit status becomes that of the line.
  const auto run = shell("'" + kCli + "' recover --mode carver --file '" + image + "' --output-dir '" +
                         out.path().string() + "' & pid=$!; sleep 1; kill -TERM $pid; wait $pid");
  // A tool killed by the signal would give 143. The 1 shows that it caught the signal and ended by
  // itself.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("已取消批次復原，未寫出任何檔案"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// Ctrl-C during a deep search prints what was searched and found so far, says
// the search stopped, and does not exit with success.
TEST(CliPartitions, InterruptedDeepSearchSaysWhereItStopped) {
  TempDir src;
  const auto image = src / "disk.img";
  std::ofstream(image, std::ios::binary) << "x";
  // 64 GiB, again mostly a hole that takes up hardly any disk space. It has to be large enough
  // that the search is still running when the signal comes after a second.
  const std::uint64_t size = std::uint64_t{64} << 30;
  ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(size)), 0);
  for (const std::string format : {"text", "json"}) {
    // A shell without job control starts background commands with SIGINT ignored. The signal
    // therefore has an effect only because the tool sets up its own handling of it.
    const auto run = shell("'" + kCli + "' partitions --deep --every-sector --format " + format + " --file '" + image +
                           "' & pid=$!; sleep 1; kill -INT $pid; wait $pid");
    EXPECT_EQ(run.status, 1) << format << ": " << run.out << run.err;
    if (format == "text") {
      EXPECT_NE(run.out.find("Lost volume search (every sector): 0 found\n  stopped after "), std::string::npos)
          << run.out;
      // The full size is printed next to the place where the search stopped, so a user can tell
      // that finding nothing does not mean there is nothing in the rest.
      EXPECT_NE(run.out.find(" of " + std::to_string(size) + " bytes: the rest of the source was not searched"),
                std::string::npos)
          << run.out;
    } else {
      const auto answer = json::parse(run.out, nullptr, false);
      // The interrupted search still has to print a complete JSON document, so a script can read
      // stopped and searched from it in place of a cut-off text.
      ASSERT_FALSE(answer.is_discarded()) << run.out;
      EXPECT_EQ(answer["stopped"], true);
      EXPECT_LT(answer["searched"].get<std::uint64_t>(), size);
      EXPECT_EQ(answer["found"], json::array());
    }
  }
}

}  // namespace
