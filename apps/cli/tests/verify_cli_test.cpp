// `verify` as a user runs it: the container, its state and each digest's
// verdict on standard output, exit status 0 only when the image is verified.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <cstdio>
#include <string>

namespace {

// The status stays -1 when the pipe cannot be opened or the shell does not exit normally, which
// matches neither 0 nor 1, the statuses the test expects.
struct CliRun {
  int status = -1;
  std::string out;
};

// Runs the CLI with `args` (shell words) from the repository root; standard
// error is dropped.
CliRun cli(const std::string& args) {
  // The quotes keep spaces in both paths intact, while `args` stays unquoted so that the shell
  // splits it. The fixture paths are relative, so `&&` holds the CLI back when `cd` fails.
  const std::string line = "cd '" DR_SOURCE_DIR "' && '" DR_CLI_PATH "' " + args + " 2>/dev/null";
  CliRun run;
  std::FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  // Reading until fread gives 0 drains the pipe before it is closed, so output longer than one
  // buffer arrives whole.
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, got);
  // pclose waits for the shell and answers a wait status, which has to be decoded before it can be
  // compared with an exit code.
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace

TEST(VerifyCli, ReportsTheContainerAndEachVerdict) {
  struct Case {
    std::string file;
    int status;
    std::string out;
  };
  // In the damaged case the byte range excludes its end and the sector range includes it: 131072 /
  // 512 = 256, and 163840 / 512 = 320, so the last sector is 319. The 32768 bytes between are one
  // chunk.
  const std::vector<Case> cases{
      {"fixtures/images/ewf/exfat_image.E01", 0,
       "container: EWF, 5 segment files, 4194304 bytes (512-byte sectors, 32768-byte chunks)\n"
       "container state: intact, no chunk fails its checksum\n"
       "acquisition: no unreadable ranges recorded\n"
       "MD5: f16324ee8cd3e0d8df388b395dbe64eb matches the stored digest\n"
       "SHA-1: 7a789d186bacaf04bdec6cafc1e13e3f4e7fdc78 matches the stored digest\n"
       "SHA-256: 9b52de4b9dd8089bf36e1abf3b5350e99db7f10864aaaa8fb86abfab1bb18876 (not stored in the image)\n"
       "result: verified\n"},
      {"fixtures/images/ewf/corrupt_chunk.E01", 1,
       "container: EWF, 3 segment files, 2097152 bytes (512-byte sectors, 32768-byte chunks)\n"
       "container state: damaged, chunks fail their checksum at bytes 131072-163840 (sectors 256-319)\n"
       "acquisition: no unreadable ranges recorded\n"
       "MD5: 247267f0674bd85c52d07877fb1adae8 does not match the stored 3ed425b507b9bbbf789af5345a2d0f20\n"
       "SHA-1: 1ca6880c7b972de376149657d8d9e395438bb228 does not match the stored "
       "808f47b3d2f0b00c4a4f21ac05359d1e82f943c1\n"
       "SHA-256: 942211d101f018740f34ae3835a817135504e37aa771af461763ddbe513b142f (not stored in the image)\n"
       "result: not verified\n"},
      {"fixtures/images/exfat_image.img", 0,
       "container: raw, 1 file, 4194304 bytes (512-byte sectors)\n"
       "MD5: f16324ee8cd3e0d8df388b395dbe64eb (not stored in the image)\n"
       "SHA-1: 7a789d186bacaf04bdec6cafc1e13e3f4e7fdc78 (not stored in the image)\n"
       "SHA-256: 9b52de4b9dd8089bf36e1abf3b5350e99db7f10864aaaa8fb86abfab1bb18876 (not stored in the image)\n"
       "result: verified\n"},
  };
  for (const auto& c : cases) {
    const CliRun r = cli("verify --file " + c.file);
    EXPECT_EQ(r.status, c.status) << c.file;
    EXPECT_EQ(r.out, c.out) << c.file;
  }
  // A damaged image also exits with 1, so the empty output is what sets a missing file apart.
  const CliRun missing = cli("verify --file fixtures/images/ewf/none.E01");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
}
