// The `image` subcommand through the kernel's view of a failing disk: killed
// or stopped anywhere and run again, it ends with the image and map one
// uninterrupted run gives.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/testing/fault_fs.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kCli = DR_CLI_PATH;

// A status of -1 means the pipe could not be opened or the shell ended by a signal instead of
// exiting.
struct Shell {
  int status = -1;
  std::string out;
};

// Runs `line` with /bin/sh; standard output is captured, standard error shown.
Shell shell(const std::string& line) {
  Shell result;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  // Reading goes on until fread returns 0, which needs every holder of the pipe's write end to be
  // gone. A background command that still has its output on the pipe keeps this loop waiting too.
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) result.out.append(chunk, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct Dir {
  fs::path path;
  Dir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string templ = (fs::temp_directory_path() / "dr-image-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~Dir() { fs::remove_all(path); }
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, not an error; the comparison in the caller
  // has to catch it.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Byte offsets into the disk, with end one past the last byte.
struct Range {
  std::uint64_t begin;
  std::uint64_t end;
};

// A 16 MiB disk with 8 clusters of 30 unreadable sectors, each failing read
// answered after 5 ms.
struct FailingDisk {
  // Members are destroyed in reverse order, so the mount goes first, while the directory with its
  // backing file still exists. Keep mount declared after src.
  Dir src;
  Dir out;
  Bytes bytes;
  std::vector<Range> bad;
  std::unique_ptr<data_recovery::testing::FaultMount> mount;

  FailingDisk() {
    // The fixed seed gives the same disk contents in every run.
    std::mt19937 rng(31);
    bytes.resize(16 << 20);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before it is mounted.
    std::ofstream(src.path / "disk.img", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    data_recovery::testing::FaultMount::Options options{src.path / "disk.img", {}, 5};
    for (std::uint64_t i = 0; i < 8; ++i) {
      // Clusters start at odd MiB marks, shifted by 7 more sectors each time: i = 0 gives 1048576,
      // i = 1 gives 3145728 + 3584 = 3149312. They stay sector-aligned and never touch, and the
      // last one ends at 15769088, inside the 16777216 bytes.
      const std::uint64_t at = (i * 2 + 1) * (1 << 20) + i * 7 * 512;
      bad.push_back({at, at + 30 * 512});
      options.bad.push_back({at, 30 * 512});
    }
    auto mounted = data_recovery::testing::FaultMount::mount(options);
    if (mounted) {
      mount = std::move(*mounted);
    } else {
      // The failure is recorded but construction goes on with a null mount, so a test must assert
      // mount before it calls command(), which dereferences it.
      ADD_FAILURE() << mounted.error();
    }
  }

  [[nodiscard]] Bytes expected() const {
    Bytes out = bytes;
    for (const auto& r : bad) std::fill(out.begin() + r.begin, out.begin() + r.end, std::uint8_t{0});
    return out;
  }

  // Each call names the same image and map, which is what lets a later run continue an earlier
  // one. The extra text is appended unquoted, so it can carry redirections as well as options.
  [[nodiscard]] std::string command(const std::string& extra = {}) const {
    return "'" + kCli + "' image --file " + quoted(mount->file()) + " --output " + quoted(out.path / "copy.img") +
           " --map " + quoted(out.path / "copy.map") + " " + extra;
  }
};

// Every byte the map calls rescued is the source's byte in the image.
void expect_map_holds(const FailingDisk& disk, const std::string& when) {
  const auto map = data_recovery::core::read_mapfile(disk.out.path / "copy.map");
  ASSERT_TRUE(map.has_value()) << when << ": " << map.error().display();
  const Bytes image = read_file(disk.out.path / "copy.img");
  for (const auto& row : map->rows) {
    if (row.status != '+') continue;
    // The bounds check comes first because the comparison below would otherwise read past the end
    // of a short image.
    ASSERT_LE(row.pos + row.size, image.size()) << when;
    ASSERT_TRUE(std::equal(image.begin() + row.pos, image.begin() + row.pos + row.size, disk.bytes.begin() + row.pos))
        << when << ": the map claims bytes " << row.pos << "+" << row.size << " the image does not hold";
  }
}

void expect_finished(const FailingDisk& disk) {
  EXPECT_EQ(read_file(disk.out.path / "copy.img"), disk.expected());
  const auto map = data_recovery::core::read_mapfile(disk.out.path / "copy.map");
  ASSERT_TRUE(map.has_value());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad_rows;
  for (const auto& row : map->rows) {
    EXPECT_TRUE(row.status == '+' || row.status == '-') << row.status;
    if (row.status == '-') bad_rows.emplace_back(row.pos, row.pos + row.size);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> injected;
  for (const auto& r : disk.bad) injected.emplace_back(r.begin, r.end);
  // Equality here also fixes order and merging: the map must list one row per cluster, ascending,
  // not one row per sector.
  EXPECT_EQ(bad_rows, injected);
  EXPECT_TRUE(fs::exists(disk.out.path / "copy.img.manifest.txt"));
}

TEST(CliImage, KilledAtRandomPointsAndRunAgainEndsAsOneRun) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  FailingDisk disk;
  ASSERT_TRUE(disk.mount);
  // Kill points differ between runs, so the chosen delay goes into the failure message. The rounds
  // share one disk, and each picks up what the last one left.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> after_ms(30, 600);
  for (int round = 0; round < 5; ++round) {
    const int ms = after_ms(rng);
    // A delay of 30 becomes "sleep 0.030000". The wait reaps the killed process, so nothing is
    // still writing when the files are read.
    const auto killed =
        shell(disk.command("--save-interval 0.05 --progress json 2>/dev/null") + " & pid=$!; sleep " +
              std::to_string(ms / 1000.0) + "; kill -KILL $pid 2>/dev/null; { wait $pid; } 2>/dev/null");
    if (!fs::exists(disk.out.path / "copy.map")) continue;  // killed before it began
    expect_map_holds(disk, "killed after " + std::to_string(ms) + " ms");
  }
  const auto last = shell(disk.command());
  ASSERT_EQ(last.status, 0) << last.out;
  // 8 clusters * 30 sectors * 512 bytes = 122880.
  EXPECT_NE(last.out.find("unreadable: 122880\n"), std::string::npos) << last.out;
  expect_finished(disk);
}

TEST(CliImage, StoppedBySignalSavesTheMapAndContinues) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  // A shell without job control starts background commands with SIGINT ignored, so the INT round
  // depends on the CLI installing its own handler.
  for (const char* signal : {"INT", "TERM"}) {
    FailingDisk disk;
    ASSERT_TRUE(disk.mount);
    // Stopped in the middle of the bad areas, where each failing read takes 5 ms.
    const auto stopped =
        shell(disk.command() + " & pid=$!; sleep 0.4; kill -" + signal + " $pid; wait $pid; echo status=$?");
    EXPECT_NE(stopped.out.find("stopped: run the same command again to continue\n"), std::string::npos)
        << signal << ": " << stopped.out;
    // The shell itself exits with the status of echo, so the CLI's status is printed and looked up
    // in the output.
    EXPECT_NE(stopped.out.find("status=1"), std::string::npos) << stopped.out;
    // The manifest marks a finished copy; expect_finished requires it after the second run.
    EXPECT_FALSE(fs::exists(disk.out.path / "copy.img.manifest.txt"));
    expect_map_holds(disk, signal);
    const auto again = shell(disk.command("--format json"));
    ASSERT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("\"resumed\": true"), std::string::npos) << again.out;
    expect_finished(disk);
  }
}

TEST(CliImage, RefusesToReplaceAnExistingFile) {
  Dir src;
  Dir out;
  std::ofstream(src.path / "disk.img") << std::string(4096, 'x');
  std::ofstream(out.path / "copy.img") << "keep";
  // Standard error is merged into the captured output because the refusal is searched for there.
  const auto r = shell("'" + kCli + "' image --file " + quoted(src.path / "disk.img") + " --output " +
                       quoted(out.path / "copy.img") + " --map " + quoted(out.path / "copy.map") + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("already exists and is not replaced"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(out.path / "copy.img"), (Bytes{'k', 'e', 'e', 'p'}));
  // A refused run must not leave a map behind either, as a later run could take it for progress.
  EXPECT_FALSE(fs::exists(out.path / "copy.map"));
}

}  // namespace
