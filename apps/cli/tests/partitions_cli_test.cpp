// The partitions subcommand and --partition, run as a user runs them, on the
// disks made by sfdisk and sgdisk, checked against mmls and sgdisk -p output.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCli = DR_CLI_PATH;
const std::string kRepo = DR_SOURCE_DIR;

// A status of -1 means the command could not be started or did not exit normally; err is then
// whatever was written before that, or empty.
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// A missing file reads as an empty string, so a lost peer listing shows up as a row count mismatch
// in EqualsThePeer.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quote(const std::string& s) {
  std::string q = "'";
  // Inside single quotes the shell has no escape, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs the CLI from the repository root with `args`; captures both streams.
CliRun cli(const std::vector<std::string>& args) {
  // The process id keeps test processes that run side by side from sharing one file; within a
  // process the runs follow one another and each removes its file.
  const fs::path err = fs::temp_directory_path() / ("partitions_cli_err_" + std::to_string(::getpid()));
  // Changing directory makes the relative paths from image() resolve, and messages then show the
  // path exactly as the test passed it.
  std::string command = "cd " + quote(kRepo) + " && " + quote(kCli);
  for (const auto& a : args) command += " " + quote(a);
  // With standard input at /dev/null, a command that reads it gets end of file instead of hanging
  // the test.
  command += " 2>" + quote(err.string()) + " </dev/null";
  CliRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Standard error is read after pclose has waited for the command, so the text is complete.
  run.err = slurp(err.string());
  fs::remove(err);
  return run;
}

std::string image(const std::string& name) { return "fixtures/images/" + name + ".img"; }

// Start and length are in sectors as the peer prints them; text is the partition's name or type.
struct PeerRow {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  std::string text;
};

// Volume rows of mmls (no Meta, no Unallocated, no extended link) or of sgdisk -p.
std::vector<PeerRow> peer_rows(const std::string& text, bool sgdisk) {
  // The groups are slot, start, end, length and description. Header lines do not match because
  // they lack the numbered columns.
  const std::regex mmls(R"(^\d{3}:\s+(\S+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(.*)$)");
  // Size and unit take two columns here, followed by a four-digit type code; the groups are start,
  // end and name.
  const std::regex gdisk(R"(^\s+\d+\s+(\d+)\s+(\d+)\s+\S+ \S+\s+[0-9A-F]{4}\s+(.*)$)");
  std::vector<PeerRow> rows;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (sgdisk && std::regex_match(l, m, gdisk)) {
      // sgdisk gives the last sector, not a length, so 2048 to 6143 is 6143 - 2048 + 1 = 4096
      // sectors.
      rows.push_back({std::stoull(m[1]), std::stoull(m[2]) - std::stoull(m[1]) + 1, m[3]});
    } else if (!sgdisk && std::regex_match(l, m, mmls) && m[1] != "Meta" && m[1] != "-------" &&
               m[5].str().find("Extended") == std::string::npos) {
      // Conversion is in base 10, so the zero padding is harmless: 0000002048 reads as 2048.
      rows.push_back({std::stoull(m[2]), std::stoull(m[4]), m[5]});
    }
  }
  return rows;
}

// filesystems holds one entry per expected partition, in the order the CLI lists them.
struct JsonCase {
  const char* image;
  const char* peer;  // "mmls" or "sgdisk"
  const char* scheme;
  std::uint64_t sector_size;
  std::vector<std::string> filesystems;
};

class PartitionsJson : public ::testing::TestWithParam<JsonCase> {};

TEST_P(PartitionsJson, EqualsThePeer) {
  const JsonCase& c = GetParam();
  const CliRun run = cli({"partitions", "--file", image(c.image), "--format", "json"});
  // Checked before parsing, since json::parse throws on output that is not JSON and would hide the
  // CLI's own message.
  ASSERT_EQ(run.status, 0) << run.err;
  const json out = json::parse(run.out);
  EXPECT_EQ(out["scheme"], c.scheme);
  EXPECT_EQ(out["sector_size"], c.sector_size);
  const bool sgdisk = std::string(c.peer) == "sgdisk";
  // The peer's output is stored beside the image, as in part_gpt_hybrid.sgdisk.txt, so the peer
  // tools need not be installed.
  const auto peer = peer_rows(slurp(kRepo + "/fixtures/images/" + c.image + "." + c.peer + ".txt"), sgdisk);
  const auto& parts = out["partitions"];
  // Both sizes are asserted because the loop indexes all three lists with the same i.
  ASSERT_EQ(parts.size(), peer.size());
  ASSERT_EQ(parts.size(), c.filesystems.size());
  for (std::size_t i = 0; i < peer.size(); ++i) {
    // The CLI reports bytes and the peer sectors: sector 2048 is 1048576 with 512-byte sectors,
    // but 8388608 with 4096-byte ones.
    EXPECT_EQ(parts[i]["start"], peer[i].start * c.sector_size) << i;
    EXPECT_EQ(parts[i]["length"], peer[i].length * c.sector_size) << i;
    // mmls prints a GPT partition's name and a DOS partition's type.
    EXPECT_EQ(parts[i][std::string(c.scheme) == "gpt" ? "name" : "type"], peer[i].text) << i;
    EXPECT_EQ(parts[i]["filesystem"], c.filesystems[i]) << i;
    EXPECT_EQ(parts[i]["number"], i + 1);
  }
  // The found list belongs to a --deep run, so a plain listing must not carry it.
  EXPECT_FALSE(out.contains("found"));
}

// Test names come from the image names, which works because they hold only letters, digits and
// underscores and none repeats.
INSTANTIATE_TEST_SUITE_P(
    Disks, PartitionsJson,
    ::testing::Values(JsonCase{"part_mbr_logical", "mmls", "mbr", 512, {"ntfs", "exfat", "fat12"}},
                      JsonCase{"part_gpt_names", "mmls", "gpt", 512, {"ntfs", "exfat", "ext4", "apfs"}},
                      JsonCase{"part_gpt_bad_primary", "mmls", "gpt", 512, {"ntfs", "exfat", "ext4", "apfs"}},
                      JsonCase{"part_gpt_hybrid", "sgdisk", "gpt", 512, {"ntfs", "exfat", "ext4", "apfs"}},
                      JsonCase{"part_gpt_4kn", "mmls", "gpt", 4096, {"exfat", "fat12"}}),
    [](const auto& info) { return std::string(info.param.image); });

TEST(PartitionsCli, DeepSearchFindsTheVolumesOfAWipedTable) {
  // Both search modes must give the identical list, so the slower one may add no false hits.
  for (const bool every_sector : {false, true}) {
    std::vector<std::string> args{"partitions", "--file", image("part_wiped"), "--deep", "--format", "json"};
    if (every_sector) args.push_back("--every-sector");
    const CliRun run = cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const json out = json::parse(run.out);
    EXPECT_EQ(out["scheme"], "none");
    EXPECT_TRUE(out["partitions"].empty());
    // Whole objects are compared: an extra field, an extra volume or another array order fails,
    // while the order of keys does not matter. A backup boot sector reported as a volume of its
    // own would fail too.
    const json expected = json::parse(R"([
      {"start": 1048576, "length": 2097152, "filesystem": "ntfs", "evidence": "primary and backup boot sectors",
       "partition": null, "same_start": false},
      {"start": 4194304, "length": 1048576, "filesystem": "exfat", "evidence": "primary and backup boot regions",
       "partition": null, "same_start": false},
      {"start": 6291456, "length": 1048576, "filesystem": "fat12", "evidence": "primary boot sector",
       "partition": null, "same_start": false}])");
    EXPECT_EQ(out["found"], expected) << (every_sector ? "every sector" : "boundaries");
  }
}

TEST(PartitionsCli, TextLooksLikeMmls) {
  const CliRun run = cli({"partitions", "--file", image("part_mbr_logical")});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("DOS Partition Table\nUnits are in 512-byte sectors\n\n")) << run.out;
  // The columns agree with each other: 2048 to 6143 is 4096 sectors, and 4096 * 512 bytes is 2.0
  // MiB.
  EXPECT_NE(run.out.find("002:  1         0000002048   0000006143   0000004096   2.0 MiB    ntfs         NTFS / exFAT "
                         "(0x07)\n"),
            std::string::npos)
      << run.out;
  // A gap gets dashes in place of a slot and number, and a single dash for the filesystem; 14336
  // to 16383 is 2048 sectors, or 1.0 MiB.
  EXPECT_NE(run.out.find("-------   0000014336   0000016383   0000002048   1.0 MiB    -            Unallocated\n"),
            std::string::npos)
      << run.out;
}

// Each pair runs the same command twice, once by partition number and once by the byte offset of
// that partition, and expects the same result. Offset 4194304, for example, is sector 8192 of a
// 512-byte-sector disk.
TEST(PartitionsCli, PartitionNumberGivesTheOffset) {
  struct Case {
    std::vector<std::string> by_number;
    std::vector<std::string> by_offset;
  };
  const std::string gpt = image("part_gpt_names");
  const std::string mbr = image("part_mbr_logical");
  const std::vector<Case> cases{
      // mkntfs writes the first 16 MFT records; the rest stay zero.
      {{"scan", "--mode", "ntfs", "--file", gpt, "--partition", "1", "--count", "16"},
       {"scan", "--mode", "ntfs", "--file", gpt, "--offset", "1048576", "--count", "16"}},
      {{"scan", "--mode", "exfat", "--file", mbr, "--partition", "2"},
       {"scan", "--mode", "exfat", "--file", mbr, "--offset", "4194304"}},
      {{"apfs-info", "--file", gpt, "--partition", "4"}, {"apfs-info", "--file", gpt, "--offset", "5242880"}},
  };
  for (const auto& c : cases) {
    const CliRun a = cli(c.by_number);
    const CliRun b = cli(c.by_offset);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    // Without this, two runs that both printed nothing would count as equal.
    EXPECT_FALSE(a.out.empty());
  }
}

TEST(PartitionsCli, RefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  };
  const std::string gpt = image("part_gpt_names");
  // The cases separate two exit codes: 1 when the options are valid but the source cannot satisfy
  // them, 2 when the options contradict or lack one another.
  const std::vector<Case> cases{
      {{"scan", "--mode", "ntfs", "--file", gpt, "--partition", "9"},
       1,
       "There is no partition 9: the source lists 4 (numbered from 1)\n"},
      {{"scan", "--mode", "ntfs", "--file", gpt, "--partition", "1", "--offset", "0"},
       2,
       "--offset excludes --partition"},
      {{"partitions", "--file", gpt, "--every-sector"}, 2, "--every-sector requires --deep"},
      {{"partitions", "--file", "fixtures/images/no_such_disk.img"},
       1,
       "找不到指定的來源映像檔或設備：fixtures/images/no_such_disk.img\n"},
  };
  for (const auto& c : cases) {
    const CliRun run = cli(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    // A prefix is enough, so text after the expected message, such as usage help, does not break
    // the test.
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
  }
}

TEST(PartitionsCli, LeavesTheSourceAsItWas) {
  // The test reads the image by its full path, while the CLI gets the relative one and resolves it
  // from the repository root.
  const fs::path path = kRepo + "/" + image("part_gpt_bad_primary");
  const std::string before = slurp(path.string());
  // Contents and time are both taken before the run; the time also reveals a write that puts the
  // same bytes back.
  const auto mtime = fs::last_write_time(path);
  const CliRun run = cli({"partitions", "--file", image("part_gpt_bad_primary"), "--deep", "--every-sector"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The note proves that the damage was noticed, so the unchanged bytes below mean it was reported
  // and not repaired in place.
  EXPECT_NE(run.out.find("Note: The primary GPT is damaged"), std::string::npos) << run.out;
  EXPECT_EQ(slurp(path.string()), before);
  EXPECT_EQ(fs::last_write_time(path), mtime);
}

}  // namespace
