#include "data_recovery/safe_writer/safe_writer.hpp"

#include "data_recovery/core/sha256.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace sw = data_recovery::safe_writer;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string os_text(int code) { return std::string("I/O error: ") + std::strerror(code); }

// Every regular file under a directory with its bytes and modification time,
// to show that a call changed none of them.
struct FileState {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};
using Snapshot = std::map<std::string, FileState>;

Snapshot snapshot(const fs::path& root) {
  Snapshot files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    files[it->path().native()] =
        FileState{read_file(it->path()), std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
  }
  return files;
}

// Every file of `before` is still there, unchanged; new files are allowed.
void expect_unchanged(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, state] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      ADD_FAILURE() << path << " disappeared";
    } else {
      EXPECT_TRUE(it->second == state) << path << " changed";
    }
  }
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().native());
  std::sort(names.begin(), names.end());
  return names;
}

// The working directory for the length of a scope.
class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;
  ~InDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

constexpr std::string_view kSourceBytes = "NTFS source image bytes that must never change";
constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A fresh directory per test:
//   cases/disk.img   the source
//   cases/sub/       a subdirectory of the source's directory
//   out/             an unrelated output directory
class SafeWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dr_safe_writer_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "cases" / "sub");
    fs::create_directories(root_ / "out");
    write_file(source(), kSourceBytes);
    // A time in the past, so that any write to the source would show.
    const timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source().c_str(), times, 0), 0);
  }
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    EXPECT_EQ(read_file(source()), kSourceBytes) << "the source was written";
    struct stat info {};
    ASSERT_EQ(::stat(source().c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1'000'000'000) << "the source's modification time changed";
    EXPECT_EQ(info.st_mtim.tv_nsec, 0);
    fs::remove_all(root_);
  }
  // Mounts a file system of `type` (or binds `what`) on `where`, to be
  // unmounted at the end of the test; the system's refusal as text otherwise.
  std::optional<std::string> mount(const std::string& what, const fs::path& where, const char* type,
                                   unsigned long flags, const char* options) {
    fs::create_directories(where);
    if (::mount(what.c_str(), where.c_str(), type, flags, options) != 0) return std::string(std::strerror(errno));
    mounts_.push_back(where);
    return std::nullopt;
  }
  fs::path source() const { return root_ / "cases" / "disk.img"; }
  fs::path at(std::string_view relative) const { return fs::path(root_.native() + "/" + std::string(relative)); }
  // The canonical form of the cases directory, as InsideSource names it.
  std::string cases_canonical() const { return fs::canonical(root_ / "cases").native(); }

  fs::path root_;
  std::vector<fs::path> mounts_;
};

TEST_F(SafeWriter, ValidationRulesAndTheirTexts) {
  fs::create_symlink(source(), at("out/link.img"));
  fs::create_directory_symlink(root_ / "cases", at("out/cases_link"));
  write_file(at("out/plain.txt"), "x");

  struct Row {
    fs::path source;
    fs::path output;
    std::string expected;  // empty: accepted
  };
  const std::string same = "output path must not equal source path";
  const std::string missing = "output parent directory does not exist: ";
  const Row rows[] = {
      {source(), source(), same},
      {source(), at("cases//disk.img"), same},
      {source(), at("cases/disk.img/"), same},
      {source(), at("cases/./disk.img"), same},
      {source(), at("out/link.img"), same},           // a link to the source, resolved
      {source(), at("cases/sub/../disk.img"), same},  // ".." resolved
      {source(), at("cases/recovered.bin"),
       "output path " + at("cases/recovered.bin").native() + " must not be inside source directory " +
           cases_canonical()},
      {source(), at("out/cases_link/recovered.bin"),  // the directory reached through a link
       "output path " + at("out/cases_link/recovered.bin").native() + " must not be inside source directory " +
           cases_canonical()},
      // A subdirectory of the source's directory is refused too, at any depth.
      {source(), at("cases/sub/recovered.bin"),
       "output path " + at("cases/sub/recovered.bin").native() + " must not be inside source directory " +
           cases_canonical()},
      {source(), at("out/recovered.bin"), ""},
      {source(), at("out/plain.txt/recovered.bin"), os_text(ENOTDIR)},  // a file as parent
      // A path that names a directory, by its spelling or by what is there.
      {source(), "/", "output path / is a directory; name a file to create"},
      {source(), at("out/."), "output path " + at("out/.").native() + " is a directory; name a file to create"},
      {source(), at("out/"), "output path " + at("out/").native() + " is a directory; name a file to create"},
      {source(), at("out/sub/.."),
       "output path " + at("out/sub/..").native() + " is a directory; name a file to create"},
      {source(), at("out"), "output path " + at("out").native() + " is a directory; name a file to create"},
      {source(), at("missing/out.bin"), missing + at("missing").native()},
      {source(), at("mi\xffssing/out.bin"), missing + root_.native() + "/mi\xEF\xBF\xBDssing"},
      {source(), "/nonexistent/out.bin", missing + "/nonexistent"},
      {"/", at("out/x.bin"), missing + "/"},
      {"no-such-disk.img", at("out/x.bin"), os_text(ENOENT)},  // a bare source name: the empty parent
      // A NUL byte would cut the path short at the system call: refused outright.
      {source(), fs::path(at("out/x.bin").native() + std::string(1, '\0') + "/y"), os_text(EINVAL)},
      {fs::path(source().native() + std::string(1, '\0')), at("out/x.bin"), os_text(EINVAL)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source.native() + " -> " + row.output.native());
    const auto result = sw::validate_output_path(row.source, row.output);
    if (row.expected.empty()) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().display(), row.expected);
    }
  }
}

TEST_F(SafeWriter, WritesOutputAndManifest) {
  const mode_t old_mask = ::umask(027);
  const fs::path output = at("out/photo.jpg");
  const auto written = sw::write_recovered_file(source(), output, bytes_of("abc"), 42);
  ::umask(old_mask);
  ASSERT_TRUE(written) << written.error().display();

  EXPECT_EQ(written->source, source());
  EXPECT_EQ(written->output, output);
  EXPECT_EQ(written->manifest_path, at("out/photo.jpg.manifest.txt"));
  EXPECT_EQ(written->sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(written->bytes_written, 3u);
  EXPECT_EQ(written->source_record, 42u);

  EXPECT_EQ(read_file(output), "abc");
  EXPECT_EQ(read_file(written->manifest_path),
            "source=" + source().native() + "\noutput=" + output.native() +
                "\nbytes_written=3\nsha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                "source_record=42\n");
  // 0666 before the creation mask.
  struct stat info {};
  ASSERT_EQ(::stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(written->manifest_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(SafeWriter, ZeroLengthDataWithoutRecord) {
  const fs::path output = at("out/empty.bin");
  const auto written = sw::write_recovered_file(source(), output, {}, std::nullopt);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(fs::exists(output));
  EXPECT_EQ(fs::file_size(output), 0u);
  EXPECT_EQ(read_file(written->manifest_path), "source=" + source().native() + "\noutput=" + output.native() +
                                                   "\nbytes_written=0\nsha256=" + kEmptySha + "\n");
}

TEST_F(SafeWriter, PartialFileNamesItsMissingRangesAfterTheOtherLines) {
  constexpr std::string_view kPartial("ab\0\0ef\0", 7);
  const fs::path output = at("out/partial.bin");
  const auto written = sw::write_recovered_file(source(), output, bytes_of(kPartial), 7, {}, {{2, 2}, {6, 1}});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(written->partial());
  EXPECT_EQ(read_file(written->manifest_path),
            "source=" + source().native() + "\noutput=" + output.native() +
                "\nbytes_written=7\nsha256=" + data_recovery::core::sha256_hex(bytes_of(kPartial)) +
                "\nsource_record=7\nstatus=partial\nmissing_range=2-4\nmissing_range=6-7\n");
}

TEST_F(SafeWriter, ManifestShowsInvalidUtf8AsReplacement) {
  const fs::path odd_source = at("cases/disk\xff.img");
  write_file(odd_source, "x");
  const fs::path output = at("out/r\xfe.bin");
  const auto written = sw::write_recovered_file(odd_source, output, bytes_of("x"), std::nullopt);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(written->manifest_path.native(), output.native() + ".manifest.txt");  // the name byte for byte
  const std::string manifest = read_file(written->manifest_path);
  EXPECT_NE(manifest.find("source=" + root_.native() + "/cases/disk\xEF\xBF\xBD.img\n"), std::string::npos);
  EXPECT_NE(manifest.find("output=" + root_.native() + "/out/r\xEF\xBF\xBD.bin\n"), std::string::npos);
}

TEST_F(SafeWriter, ExistingOutputAndItsManifestStayUntouched) {
  const fs::path output = at("out/photo.jpg");
  write_file(output, "earlier recovery");
  write_file(at("out/photo.jpg.manifest.txt"), "earlier manifest");
  const auto again = sw::write_recovered_file(source(), output, bytes_of("new bytes"), 7);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), os_text(EEXIST));
  EXPECT_EQ(read_file(output), "earlier recovery");
  EXPECT_EQ(read_file(at("out/photo.jpg.manifest.txt")), "earlier manifest");

  // A link at the output path is not followed, whether it dangles or not.
  write_file(at("out/victim.txt"), "victim");
  fs::create_symlink(at("out/victim.txt"), at("out/link.bin"));
  fs::create_symlink(at("out/nowhere"), at("out/dangling.bin"));
  for (const char* name : {"out/link.bin", "out/dangling.bin"}) {
    const auto linked = sw::write_recovered_file(source(), at(name), bytes_of("new bytes"), std::nullopt);
    ASSERT_FALSE(linked) << name;
    EXPECT_EQ(linked.error().display(), os_text(EEXIST));
  }
  EXPECT_EQ(read_file(at("out/victim.txt")), "victim");
  EXPECT_FALSE(fs::exists(at("out/nowhere")));

  // A directory at the output path.
  fs::create_directory(at("out/dir"));
  const auto dir = sw::write_recovered_file(source(), at("out/dir"), bytes_of("x"), std::nullopt);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().display(), "output path " + at("out/dir").native() + " is a directory; name a file to create");
}

// Whatever has the manifest's name (a stale manifest, a link to the source or
// to another file, a hard link of the source) is never replaced, and the
// refusal comes before anything is written.
TEST_F(SafeWriter, ExistingManifestNameIsRefusedBeforeAnythingIsWritten) {
  write_file(at("out/victim.txt"), "victim");
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string expected;  // "@" stands for the manifest path
  };
  const std::string exists = "manifest @ already exists and is not replaced";
  const Row rows[] = {
      {"stale manifest", [](const fs::path& m) { write_file(m, std::string(500, '#')); }, exists},
      {"link to the source", [&](const fs::path& m) { fs::create_symlink(source(), m); }, exists},
      {"link to another file", [&](const fs::path& m) { fs::create_symlink(at("out/victim.txt"), m); }, exists},
      {"dangling link", [&](const fs::path& m) { fs::create_symlink(at("out/nowhere"), m); }, exists},
      {"directory", [](const fs::path& m) { fs::create_directory(m); }, exists},
      // A hard link of the source makes its directory one of the source's.
      {"hard link of the source", [&](const fs::path& m) { fs::create_hard_link(source(), m); },
       "output path " + at("out/r.bin").native() + " must not be inside source directory " +
           fs::canonical(at("out")).native()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path manifest = at("out/r.bin.manifest.txt");
    row.make(manifest);
    const auto before = snapshot(root_);
    const auto written = sw::write_recovered_file(source(), at("out/r.bin"), bytes_of("payload"), std::nullopt);
    ASSERT_FALSE(written);
    std::string expected = row.expected;
    if (const auto at_sign = expected.find('@'); at_sign != std::string::npos) {
      expected.replace(at_sign, 1, manifest.native());
    }
    EXPECT_EQ(written.error().display(), expected);
    EXPECT_FALSE(fs::exists(at("out/r.bin")));
    expect_unchanged(before, snapshot(root_));
    EXPECT_FALSE(fs::exists(at("out/nowhere")));
    fs::remove_all(manifest);
  }
}

TEST_F(SafeWriter, RefusedPathsCreateNothing) {
  for (const char* name : {"cases/recovered.bin", "missing/out.bin"}) {
    const auto refused = sw::write_recovered_file(source(), at(name), bytes_of("x"), 1);
    ASSERT_FALSE(refused) << name;
    EXPECT_FALSE(fs::exists(at(name)));
    EXPECT_FALSE(fs::exists(sw::manifest_path_for(at(name))));
  }
  // A parent that is a file passes validation; the creation itself fails.
  write_file(at("out/plain.txt"), "x");
  const auto under_file = sw::write_recovered_file(source(), at("out/plain.txt/r.bin"), bytes_of("x"), 1);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().display(), os_text(ENOTDIR));
}

// A write that fails part way (here at a file-size limit, in unnamed files
// and in hidden temporary ones alike) leaves neither the piece written nor a
// manifest, and the same name can be written afterwards.
TEST_F(SafeWriter, FailedWriteLeavesNothingBehind) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "temporary name");
    const auto before = snapshot(root_);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit limit = old_limit;
    limit.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string data(5000, 'd');
    std::optional<sw::SafeWriterError> error;
    {
      auto out = sw::SafeOutput::open(source(), at("out/big.bin"), sw::SafeOutput::Options{unnamed});
      if (!out) {
        error = out.error();
      } else if (auto wrote = out->write(bytes_of(data)); !wrote) {
        error = wrote.error();
        // Once failed, the output stays failed.
        const auto commit = out->commit(std::string(64, '0'), std::nullopt);
        ASSERT_FALSE(commit);
        EXPECT_EQ(commit.error().display(), os_text(EFBIG));
      }
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, SIG_DFL);

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->display(), os_text(EFBIG));
    EXPECT_TRUE(names_in(at("out")).empty()) << names_in(at("out")).front();
    expect_unchanged(before, snapshot(root_));

    const auto retry = sw::write_recovered_file(source(), at("out/big.bin"), bytes_of(data), std::nullopt);
    ASSERT_TRUE(retry) << retry.error().display();
    EXPECT_EQ(read_file(at("out/big.bin")), data);
    fs::remove(at("out/big.bin"));
    fs::remove(at("out/big.bin.manifest.txt"));
  }
}

// A digest given by the caller is collected once, after the data is written
// and before the file has its name, and only when everything before it
// succeeded; it is what the manifest records.
TEST_F(SafeWriter, CallersDigestIsAskedOnceAfterTheDataIsWritten) {
  struct Case {
    const char* output;
    bool ok;
  };
  write_file(at("out/taken.bin"), "old");
  for (const Case c : {Case{"out/given.bin", true}, Case{"cases/inside.bin", false}, Case{"out/taken.bin", false},
                       Case{"missing/out.bin", false}}) {
    SCOPED_TRACE(c.output);
    int asked = 0;
    bool named_when_asked = false;
    const auto written = sw::write_recovered_file(
        source(), at(c.output), bytes_of("payload"), 3, [&](std::span<const std::uint8_t> data) {
          ++asked;
          named_when_asked = fs::exists(fs::symlink_status(at(c.output))) && c.ok;
          EXPECT_EQ(std::string(data.begin(), data.end()), "payload");
          return std::string("digest-from-the-caller");
        });
    EXPECT_EQ(written.has_value(), c.ok);
    EXPECT_EQ(asked, c.ok ? 1 : 0);
    if (!c.ok) continue;
    EXPECT_FALSE(named_when_asked);
    EXPECT_EQ(read_file(at(c.output)), "payload");
    EXPECT_EQ(written->sha256, "digest-from-the-caller");
    EXPECT_NE(read_file(written->manifest_path).find("\nsha256=digest-from-the-caller\n"), std::string::npos);
  }
  EXPECT_EQ(read_file(at("out/taken.bin")), "old");
}

TEST_F(SafeWriter, ConcurrentWritersOfOnePathOnlyOneWins) {
  std::atomic<int> wins{0};
  std::atomic<int> exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto r = sw::write_recovered_file(source(), at("out/race.bin"), bytes_of("same bytes"), std::nullopt);
      if (r) {
        ++wins;
      } else if (r.error().display() == os_text(EEXIST)) {
        ++exists;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), 7);
}

// The source's directory is known by identity, not by spelling: however the
// source is named (a symbolic link, a hard link elsewhere, an open descriptor)
// and however the output's directory is reached, an output in a directory that
// holds the source, or anywhere below one, is refused.
TEST_F(SafeWriter, SourceDirectoryIsKnownByIdentity) {
  fs::create_directories(at("cases/sub/deeper"));
  fs::create_directories(at("elsewhere"));
  fs::create_symlink(source(), at("elsewhere/link.img"));
  fs::create_directory_symlink(at("cases"), at("elsewhere/cases_link"));
  const int fd = ::open(source().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string proc_fd = "/proc/self/fd/" + std::to_string(fd);
  const std::string dev_fd = "/dev/fd/" + std::to_string(fd);
  const std::string cases = cases_canonical();
  const std::string out = fs::canonical(at("out")).native();
  const std::string elsewhere = fs::canonical(at("elsewhere")).native();

  struct Row {
    const char* what;
    std::function<void()> setup;  // run before the call, undone by `undo`
    std::function<void()> undo;
    fs::path source;
    fs::path output;
    std::string inside;         // the directory the refusal names; empty: accepted
    std::string expected = {};  // a whole text instead
  };
  const auto nothing = [] {};
  const Row rows[] = {
      {"symlinked source, output beside the target", nothing, nothing, at("elsewhere/link.img"), at("cases/x.bin"),
       cases},
      {"symlinked source, output below the target's directory", nothing, nothing, at("elsewhere/link.img"),
       at("cases/sub/deeper/x.bin"), cases},
      // The directory of the name as given is refused as it always was.
      {"symlinked source, output beside the link", nothing, nothing, at("elsewhere/link.img"), at("elsewhere/x.bin"),
       elsewhere},
      {"source through a symlinked directory", nothing, nothing, at("elsewhere/cases_link/disk.img"),
       at("cases/sub/x.bin"), cases},
      {"output through a symlinked directory", nothing, nothing, source(), at("elsewhere/cases_link/sub/x.bin"), cases},
      {"source as /proc/self/fd/N", nothing, nothing, proc_fd, at("cases/x.bin"), cases},
      {"source as /proc/self/fd/N, output deeper", nothing, nothing, proc_fd, at("cases/sub/deeper/x.bin"), cases},
      {"source as /dev/fd/N", nothing, nothing, dev_fd, at("cases/sub/x.bin"), cases},
      {"hard link of the source in the output's directory", [&] { fs::create_hard_link(source(), at("out/hl.img")); },
       [&] { fs::remove(at("out/hl.img")); }, source(), at("out/x.bin"), out},
      {"hard link of the source above the output's directory",
       [&] {
         fs::create_directories(at("out/a/b"));
         fs::create_hard_link(source(), at("out/hl.img"));
       },
       [&] {
         fs::remove(at("out/hl.img"));
         fs::remove_all(at("out/a"));
       },
       source(), at("out/a/b/x.bin"), out},
      {"source named by its hard link, output beside the other name",
       [&] { fs::create_hard_link(source(), at("out/hl.img")); }, [&] { fs::remove(at("out/hl.img")); },
       at("out/hl.img"), at("cases/x.bin"), cases},
      {"output named as a hard link of the source", [&] { fs::create_hard_link(source(), at("out/hl.img")); },
       [&] { fs::remove(at("out/hl.img")); }, source(), at("out/hl.img"), "", "output path must not equal source path"},
      {"output as /proc/self/fd/N of the source", nothing, nothing, source(), proc_fd, "",
       "output path must not equal source path"},
      {"an unrelated directory", nothing, nothing, source(), at("out/x.bin"), ""},
      {"an unrelated directory, source as /proc/self/fd/N", nothing, nothing, proc_fd, at("out/y.bin"), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.setup();
    const auto before = snapshot(root_);
    const auto cases_before = names_in(at("cases"));
    const auto written = sw::write_recovered_file(row.source, row.output, bytes_of("payload"), std::nullopt);
    const bool accepted = row.inside.empty() && row.expected.empty();
    if (accepted) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(read_file(row.output), "payload");
      fs::remove(row.output);
      fs::remove(sw::manifest_path_for(row.output));
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(),
                row.expected.empty()
                    ? "output path " + row.output.native() + " must not be inside source directory " + row.inside
                    : row.expected);
      EXPECT_FALSE(fs::exists(sw::manifest_path_for(row.output)));
    }
    EXPECT_EQ(names_in(at("cases")), cases_before);
    expect_unchanged(before, snapshot(root_));
    row.undo();
  }
  ::close(fd);
}

// A bind mount of the source's directory is the same directory.
TEST_F(SafeWriter, BindMountOfTheSourceDirectoryIsRefused) {
  if (const auto refused = mount(at("cases").native(), at("bind"), nullptr, MS_BIND, nullptr)) {
    GTEST_SKIP() << "cannot bind-mount here: " << *refused;
  }
  const auto before = snapshot(at("cases"));
  for (const char* output : {"bind/x.bin", "bind/sub/x.bin"}) {
    SCOPED_TRACE(output);
    const auto written = sw::write_recovered_file(source(), at(output), bytes_of("payload"), std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(),
              "output path " + at(output).native() + " must not be inside source directory " + cases_canonical());
  }
  // The source reached through the bind mount: its real directory is refused.
  const auto through = sw::write_recovered_file(at("bind/disk.img"), at("cases/sub/y.bin"), bytes_of("p"), 1);
  ASSERT_FALSE(through);
  EXPECT_EQ(names_in(at("cases")), (std::vector<std::string>{"disk.img", "sub"}));
  EXPECT_TRUE(names_in(at("cases/sub")).empty());
  expect_unchanged(before, snapshot(at("cases")));
}

// The output's directory is opened once: a thread that keeps swapping it for a
// symbolic link to the source's directory while large files are written never
// gets a file (or a manifest) into the source's directory. Each write lands in
// the directory it checked, or is refused.
TEST_F(SafeWriter, OutputDirectorySwappedDuringWritesNeverReachesTheSource) {
  fs::create_directories(at("elsewhere"));
  write_file(at("cases/keep.txt"), "keep");
  const auto before = snapshot(root_);
  const std::string data(8 << 20, 'z');
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path dir = at("out");
    const fs::path parked = at("out.parked");
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      if (::rename(dir.c_str(), parked.c_str()) != 0) continue;
      ::symlink(at("cases").c_str(), dir.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ::unlink(dir.c_str());
      ::rename(parked.c_str(), dir.c_str());
    }
  });
  int written = 0;
  std::map<std::string, int> refusals;
  for (int i = 0; i < 24; ++i) {
    const fs::path output = at("out/big" + std::to_string(i) + ".bin");
    const auto result = sw::write_recovered_file(source(), output, bytes_of(data), std::nullopt);
    if (result) {
      ++written;
    } else {
      ++refusals[result.error().display().substr(0, 12) + " ... " +
                 result.error().display().substr(result.error().display().find(" must") + 1, 24)];
    }
  }
  stop = true;
  swapper.join();
  std::printf("swapped directory: %d written\n", written);
  for (const auto& [text, count] : refusals) std::printf("  %d refused: %s...\n", count, text.c_str());

  EXPECT_EQ(names_in(at("cases")), (std::vector<std::string>{"disk.img", "keep.txt", "sub"}));
  EXPECT_TRUE(names_in(at("cases/sub")).empty());
  expect_unchanged(before, snapshot(root_));
  // Every write that succeeded is complete, with its manifest, in the real directory.
  int found = 0;
  for (const auto& name : names_in(at("out"))) {
    if (name.ends_with(".manifest.txt")) continue;
    ++found;
    EXPECT_EQ(fs::file_size(at("out/" + name)), data.size()) << name;
    EXPECT_TRUE(fs::exists(at("out/" + name + ".manifest.txt"))) << name;
  }
  EXPECT_EQ(found, written);
}

// An opened output directory keeps being that directory: the same swap done
// between the opening and the writing, deterministically.
TEST_F(SafeWriter, OpenedOutputDirectoryIsTheOneWrittenTo) {
  auto dir = sw::OutputDirectory::open(source(), at("out"));
  ASSERT_TRUE(dir) << dir.error().display();
  fs::rename(at("out"), at("out.moved"));
  fs::create_directory_symlink(at("cases"), at("out"));
  auto file = sw::SafeOutput::open(*dir, "x.bin");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(file->write(bytes_of("payload")));
  const auto manifest = file->commit(std::string(64, 'a'), std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(read_file(at("out.moved/x.bin")), "payload");
  EXPECT_TRUE(fs::exists(at("out.moved/x.bin.manifest.txt")));
  EXPECT_EQ(names_in(at("cases")), (std::vector<std::string>{"disk.img", "sub"}));

  // The directory checks of the opening.
  struct Row {
    const char* dir;
    std::string expected;
  };
  const Row rows[] = {
      {"cases", "output path " + at("cases").native() + " must not be inside source directory " + cases_canonical()},
      {"cases/sub",
       "output path " + at("cases/sub").native() + " must not be inside source directory " + cases_canonical()},
      {"missing", "output parent directory does not exist: " + at("missing").native()},
  };
  for (const auto& row : rows) {
    const auto refused = sw::OutputDirectory::open(source(), at(row.dir));
    ASSERT_FALSE(refused) << row.dir;
    EXPECT_EQ(refused.error().display(), row.expected);
  }
}

// Directories made inside a pinned output directory never follow a link
// planted there, whatever it points at; a file without a manifest takes only
// its own name and keeps the time it is given.
TEST_F(SafeWriter, ChildDirectoriesAreMadeInPlaceAndNeverThroughALink) {
  auto dir = sw::OutputDirectory::open(source(), at("out"));
  ASSERT_TRUE(dir) << dir.error().display();
  fs::create_directory_symlink(at("cases"), at("out/planted"));
  fs::create_directory(at("elsewhere"));
  fs::create_directory_symlink(at("elsewhere"), at("out/elsewhere"));
  write_file(at("out/plain"), "a file");

  struct Row {
    const char* name;
    std::string expected;  // empty: opened
  };
  const Row rows[] = {
      {"new", ""},
      {"new", ""},  // an existing directory is reused
      {"planted", os_text(ELOOP)},
      {"elsewhere", os_text(ELOOP)},
      {"plain", os_text(ENOTDIR)},
      {"..", "output path " + at("out/..").native() + " is a directory; name a file to create"},
      {"a/b", "output path " + at("out/a/b").native() + " is a directory; name a file to create"},
      {"tab\there", "output path must not contain control characters such as line breaks: \"" + at("out").native() +
                        "/tab\\there\""},
  };
  for (const auto& row : rows) {
    const auto child = dir->open_child(row.name);
    if (row.expected.empty()) {
      ASSERT_TRUE(child) << row.name << ": " << child.error().display();
      EXPECT_EQ(child->path(), at("out") / row.name);
    } else {
      ASSERT_FALSE(child) << row.name;
      EXPECT_EQ(child.error().display(), row.expected) << row.name;
    }
  }
  EXPECT_EQ(names_in(at("cases")), (std::vector<std::string>{"disk.img", "sub"}));
  EXPECT_TRUE(fs::is_empty(at("elsewhere")));

  // A child pinned before its path is swapped for a link keeps receiving the files.
  auto child = dir->open_child("new");
  ASSERT_TRUE(child);
  auto grandchild = child->open_child("deeper");
  ASSERT_TRUE(grandchild) << grandchild.error().display();
  fs::rename(at("out/new"), at("out/new.moved"));
  fs::create_directory_symlink(at("cases"), at("out/new"));
  auto file = sw::SafeOutput::open(*grandchild, "x.bin", sw::SafeOutput::Options{true, false});
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(file->write(bytes_of("payload")));
  ASSERT_TRUE(file->set_modified_time(timespec{1'234'567'890, 0}));
  const auto manifest = file->commit(std::string(64, 'a'), std::nullopt);
  ASSERT_TRUE(manifest) << manifest.error().display();
  EXPECT_EQ(read_file(at("out/new.moved/deeper/x.bin")), "payload");
  EXPECT_EQ(names_in(at("out/new.moved/deeper")), std::vector<std::string>{"x.bin"});
  struct stat info {};
  ASSERT_EQ(::stat(at("out/new.moved/deeper/x.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mtim.tv_sec, 1'234'567'890);
  EXPECT_EQ(names_in(at("cases")), (std::vector<std::string>{"disk.img", "sub"}));

  // A plain file is created exclusively, never through a link.
  fs::create_symlink(source(), at("out/report.json"));
  const auto linked = dir->create_file("report.json");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), os_text(EEXIST));
  const auto fresh = dir->create_file("report.csv");
  ASSERT_TRUE(fresh) << fresh.error().display();
  ::close(*fresh);
  const auto again = dir->create_file("report.csv");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), os_text(EEXIST));
}

// A file system that fills up, while the data is written or only when the
// manifest is, leaves nothing behind, and frees what it took: a retry that
// fits succeeds.
TEST_F(SafeWriter, FullFileSystemLeavesNothingBehind) {
  if (const auto refused = mount("tmpfs", at("full"), "tmpfs", 0, "size=256k")) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << *refused;
  }
  struct Row {
    const char* what;
    std::size_t size;
    bool write_fails;  // otherwise the commit (the manifest) fails
  };
  const Row rows[] = {
      {"data larger than the file system", 1 << 20, true},
      {"data filling the file system, no room for the manifest", 256 << 10, false},
  };
  const auto before = snapshot(root_);
  for (const bool unnamed : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (unnamed ? ", unnamed file" : ", temporary name"));
      const std::string data(row.size, 'f');
      {
        auto out = sw::SafeOutput::open(source(), at("full/photo.jpg"), sw::SafeOutput::Options{unnamed});
        ASSERT_TRUE(out) << out.error().display();
        const auto wrote = out->write(bytes_of(data));
        EXPECT_EQ(wrote.has_value(), !row.write_fails);
        if (!wrote) {
          EXPECT_EQ(wrote.error().display(), os_text(ENOSPC));
        } else {
          const auto committed = out->commit(data_recovery::core::sha256_hex(bytes_of(data)), std::nullopt);
          ASSERT_FALSE(committed);
          EXPECT_EQ(committed.error().display(), os_text(ENOSPC));
        }
      }
      EXPECT_TRUE(names_in(at("full")).empty());
      expect_unchanged(before, snapshot(root_));
      // The space is free again.
      const std::string small(100 << 10, 's');
      const auto retry = sw::write_recovered_file(source(), at("full/photo.jpg"), bytes_of(small), std::nullopt);
      ASSERT_TRUE(retry) << retry.error().display();
      EXPECT_EQ(read_file(at("full/photo.jpg")), small);
      fs::remove(at("full/photo.jpg"));
      fs::remove(at("full/photo.jpg.manifest.txt"));
    }
  }
}

// A control character in a path that the manifest records would let a name
// forge manifest lines; such paths are refused before anything is created.
TEST_F(SafeWriter, ControlCharactersInPathsAreRefused) {
  struct Row {
    const char* what;
    fs::path source;
    fs::path output;
    std::string expected;
  };
  const std::string out = at("out").native();
  const Row rows[] = {
      {"line feed forging a digest line", source(),
       at("out/x.bin\nsha256=0000000000000000000000000000000000000000000000000000000000000000"),
       "output path must not contain control characters such as line breaks: \"" + out +
           "/x.bin\\nsha256=0000000000000000000000000000000000000000000000000000000000000000\""},
      {"line feed in a directory name", source(), at("out/a\nb/x.bin"),
       "output path must not contain control characters such as line breaks: \"" + out + "/a\\nb/x.bin\""},
      {"carriage return", source(), at("out/x\r.bin"),
       "output path must not contain control characters such as line breaks: \"" + out + "/x\\r.bin\""},
      {"tab", source(), at("out/x\t.bin"),
       "output path must not contain control characters such as line breaks: \"" + out + "/x\\t.bin\""},
      {"escape", source(), at("out/x\x1b[2J.bin"),
       "output path must not contain control characters such as line breaks: \"" + out + "/x\\x1b[2J.bin\""},
      {"delete", source(), at("out/x\x7f.bin"),
       "output path must not contain control characters such as line breaks: \"" + out + "/x\\x7f.bin\""},
      {"next line (C1)", source(), at("out/x\xc2\x85.bin"),
       "output path must not contain control characters such as line breaks: \"" + out + "/x\\u{85}.bin\""},
      {"line feed in the source path", at("cases/disk\n.img"), at("out/x.bin"),
       "source path must not contain control characters such as line breaks: \"" + root_.native() +
           "/cases/disk\\n.img\""},
  };
  const auto before = snapshot(root_);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto written = sw::write_recovered_file(row.source, row.output, bytes_of("payload"), std::nullopt);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), row.expected);
    EXPECT_TRUE(names_in(at("out")).empty());
  }
  expect_unchanged(before, snapshot(root_));
  // Other characters beyond ASCII are names like any other.
  const auto accented = sw::write_recovered_file(source(), at("out/résumé ☃.bin"), bytes_of("x"), std::nullopt);
  EXPECT_TRUE(accented) << accented.error().display();
}

// A bare output name is a file in the current directory, checked like any
// other.
TEST_F(SafeWriter, BareOutputNameIsInTheCurrentDirectory) {
  struct Row {
    const char* cwd;
    std::string expected;  // empty: written there
  };
  const Row rows[] = {
      {"out", ""},
      {"cases", "output path x.bin must not be inside source directory " + cases_canonical()},
      {"cases/sub", "output path x.bin must not be inside source directory " + cases_canonical()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.cwd);
    const auto before = snapshot(root_);
    const InDirectory in(at(row.cwd));
    const auto written = sw::write_recovered_file(source(), "x.bin", bytes_of("bare"), std::nullopt);
    if (row.expected.empty()) {
      ASSERT_TRUE(written) << written.error().display();
      EXPECT_EQ(read_file(at("out/x.bin")), "bare");
      EXPECT_EQ(written->manifest_path, "x.bin.manifest.txt");
      EXPECT_EQ(read_file(at("out/x.bin.manifest.txt")).rfind("source=" + source().native() + "\noutput=x.bin\n", 0),
                0U);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().display(), row.expected);
      EXPECT_FALSE(fs::exists("x.bin"));
    }
    expect_unchanged(before, snapshot(root_));
  }
  // A bare source name is in the current directory too.
  const InDirectory in(at("cases"));
  const auto bare_source = sw::write_recovered_file("disk.img", at("out/y.bin"), bytes_of("y"), std::nullopt);
  ASSERT_TRUE(bare_source) << bare_source.error().display();
  const auto refused = sw::write_recovered_file("disk.img", at("cases/sub/y.bin"), bytes_of("y"), std::nullopt);
  ASSERT_FALSE(refused);
}

// Streaming: blocks appended one by one are named, with their manifest, only
// by the commit; an output given up before it leaves nothing.
TEST_F(SafeWriter, StreamedOutputIsNamedOnlyWhenCommitted) {
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed file" : "temporary name");
    const sw::SafeOutput::Options options{unnamed};
    {
      auto abandoned = sw::SafeOutput::open(source(), at("out/s.bin"), options);
      ASSERT_TRUE(abandoned) << abandoned.error().display();
      ASSERT_TRUE(abandoned->write(bytes_of("never named")));
    }
    EXPECT_TRUE(names_in(at("out")).empty());

    auto out = sw::SafeOutput::open(source(), at("out/s.bin"), options);
    ASSERT_TRUE(out) << out.error().display();
    for (const char* block : {"first ", "", "second ", "third"}) {
      ASSERT_TRUE(out->write(bytes_of(block)));
      EXPECT_FALSE(fs::exists(at("out/s.bin")));
      EXPECT_FALSE(fs::exists(at("out/s.bin.manifest.txt")));
    }
    EXPECT_EQ(out->bytes_written(), 18U);
    const auto manifest = out->commit("digest", 9, {{6, 7}});
    ASSERT_TRUE(manifest) << manifest.error().display();
    EXPECT_EQ(names_in(at("out")), (std::vector<std::string>{"s.bin", "s.bin.manifest.txt"}));
    EXPECT_EQ(read_file(at("out/s.bin")), "first second third");
    EXPECT_EQ(read_file(at("out/s.bin.manifest.txt")),
              "source=" + source().native() + "\noutput=" + at("out/s.bin").native() +
                  "\nbytes_written=18\nsha256=digest\nsource_record=9\nstatus=partial\nmissing_range=6-13\n");
    // Finished: nothing more is accepted, and what was named stays.
    EXPECT_FALSE(out->write(bytes_of("more")));
    EXPECT_FALSE(out->commit("digest", std::nullopt));
    EXPECT_EQ(read_file(at("out/s.bin")), "first second third");
    fs::remove(at("out/s.bin"));
    fs::remove(at("out/s.bin.manifest.txt"));
  }
}

// A name taken between the opening and the commit is not replaced, and the
// commit leaves nothing of its own behind.
TEST_F(SafeWriter, NameTakenBeforeTheCommitIsNotReplaced) {
  struct Row {
    const char* taken;
  };
  for (const Row row : {Row{"out/t.bin"}, Row{"out/t.bin.manifest.txt"}}) {
    SCOPED_TRACE(row.taken);
    auto out = sw::SafeOutput::open(source(), at("out/t.bin"));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->write(bytes_of("mine")));
    write_file(at(row.taken), "theirs");
    const auto committed = out->commit("digest", std::nullopt);
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().display(), os_text(EEXIST));
    EXPECT_EQ(names_in(at("out")), (std::vector<std::string>{fs::path(row.taken).filename().native()}));
    EXPECT_EQ(read_file(at(row.taken)), "theirs");
    fs::remove(at(row.taken));
  }
}

// The manifest on its own is created exclusively too: whatever has its name
// (a file, a link to another file) stays as it was.
TEST_F(SafeWriter, WriteManifestNeverReplaces) {
  write_file(at("out/taken.manifest.txt"), "earlier");
  fs::create_symlink(source(), at("out/link.manifest.txt"));
  for (const char* name : {"out/taken.manifest.txt", "out/link.manifest.txt"}) {
    SCOPED_TRACE(name);
    const auto before = snapshot(root_);
    sw::RecoveryManifest manifest{source(), at("out/x.bin"), at(name), kEmptySha, 0, std::nullopt, {}};
    const auto written = sw::write_manifest(manifest);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), os_text(EEXIST));
    expect_unchanged(before, snapshot(root_));
    EXPECT_EQ(names_in(at("out")), (std::vector<std::string>{"link.manifest.txt", "taken.manifest.txt"}));
  }
  sw::RecoveryManifest fresh{source(), at("out/x.bin"), at("out/x.bin.manifest.txt"), kEmptySha, 0, 5, {}};
  ASSERT_TRUE(sw::write_manifest(fresh));
  EXPECT_EQ(read_file(at("out/x.bin.manifest.txt")), sw::manifest_text(fresh));
}

TEST(WriteManifest, FailsWithIoWhenTheDirectoryIsMissing) {
  sw::RecoveryManifest manifest{
      "/src/disk.img", "/nonexistent/dir/x.bin", "/nonexistent/dir/x.bin.manifest.txt", kEmptySha, 0, std::nullopt, {}};
  const auto written = sw::write_manifest(manifest);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), os_text(ENOENT));
}

TEST(ManifestPathFor, NameAppendedOrRecovered) {
  const std::pair<const char*, const char*> rows[] = {
      {"/cases/out/photo.jpg", "/cases/out/photo.jpg.manifest.txt"},
      {"/cases/out/photo.jpg/", "/cases/out/photo.jpg.manifest.txt"},
      {"photo.jpg", "photo.jpg.manifest.txt"},
      {"/photo.jpg", "/photo.jpg.manifest.txt"},
      {"/", "/recovered.manifest.txt"},
      {"out/..", "out/../recovered.manifest.txt"},
      {"", "recovered.manifest.txt"},
  };
  for (const auto& [output, expected] : rows) EXPECT_EQ(sw::manifest_path_for(output).native(), expected) << output;
}

// A disk with one partition holding a mounted ext4 file system, on a loop
// device, for the length of a test; `reason` says why not where the machine
// cannot make one (no root, no loop devices, no partition nodes, no mount).
class MountedLoopDisk {
 public:
  MountedLoopDisk() {
    char pattern[] = "/tmp/dr-disk-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      reason_ = "cannot create a temporary directory";
      return;
    }
    dir_ = pattern;
    const fs::path image = dir_ / "disk.img";
    mountpoint_ = dir_ / "mnt";
    fs::create_directory(mountpoint_);
    std::string out;
    if (run("truncate -s 48M '" + image.string() + "' && echo 'start=2048, type=83' | sfdisk -q '" + image.string() +
                "'",
            out) != 0) {
      reason_ = "cannot partition an image: " + out;
      return;
    }
    if (run("losetup -f --show -P '" + image.string() + "'", out) != 0 || out.rfind("/dev/", 0) != 0) {
      reason_ = "cannot attach a loop device: " + out;
      return;
    }
    device_ = out.substr(0, out.find('\n'));
    partition_ = device_ + "p1";
    partition_name_ = partition_;
    for (int i = 0; i < 50 && !fs::exists(partition_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(partition_)) {
      // Without udev the kernel knows the partition but no node appears for
      // it: one is made here from its device number.
      const std::string name = fs::path(partition_).filename().string();
      std::ifstream dev_file("/sys/class/block/" + name + "/dev");
      unsigned major_number = 0;
      unsigned minor_number = 0;
      char colon = 0;
      if (!(dev_file >> major_number >> colon >> minor_number)) {
        // The file system then goes on the whole device.
        no_partition_ = "the kernel shows no partition " + name + " of " + device_ + " here";
        partition_ = device_;
        partition_name_ = device_;
      } else {
        partition_ = (dir_ / name).string();
        if (::mknod(partition_.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) != 0) {
          reason_ = "cannot make a device node for " + name + ": " + std::strerror(errno);
          return;
        }
      }
    }
    if (run("mkfs.ext4 -q -F '" + partition_ + "' && mount '" + partition_ + "' '" + mountpoint_.string() + "'", out) !=
        0) {
      reason_ = "cannot make and mount a file system on " + partition_ + ": " + out;
      return;
    }
    mounted_ = true;
  }
  MountedLoopDisk(const MountedLoopDisk&) = delete;
  MountedLoopDisk& operator=(const MountedLoopDisk&) = delete;
  ~MountedLoopDisk() {
    std::string ignored;
    if (mounted_) (void)run("umount '" + mountpoint_.string() + "'", ignored);
    if (!device_.empty()) (void)run("losetup -d '" + device_ + "'", ignored);
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  [[nodiscard]] bool ready() const { return mounted_; }
  // Why the file system is on the whole device rather than a partition; empty
  // when it is on the partition.
  [[nodiscard]] const std::string& no_partition() const { return no_partition_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] const std::string& device() const { return device_; }
  [[nodiscard]] const std::string& partition() const { return partition_; }
  // The partition's name under /dev, as the kernel names it.
  [[nodiscard]] const std::string& partition_name() const { return partition_name_; }
  [[nodiscard]] const fs::path& mountpoint() const { return mountpoint_; }
  [[nodiscard]] const fs::path& dir() const { return dir_; }

 private:
  static int run(const std::string& command, std::string& out) {
    out.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = ::pclose(pipe);
    return (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
  fs::path mountpoint_;
  std::string device_;
  std::string partition_;
  std::string partition_name_;
  std::string no_partition_;
  std::string reason_;
  bool mounted_ = false;
};

// An output on the disk being recovered is refused, whether the source is the
// whole disk or its partition, and whether the output exists yet or not; an
// output on another disk, or any output of an image file source, passes.
TEST(OnSourceDisk, OutputsOnTheSourceDiskAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "making and mounting a loop disk needs root";
  MountedLoopDisk disk;
  if (!disk.ready()) GTEST_SKIP() << disk.reason();
  const fs::path on_disk = disk.mountpoint() / "new" / "deeper" / "out.bin";
  const fs::path elsewhere = disk.dir() / "out.bin";  // on the file system of /tmp
  const fs::path image = disk.dir() / "disk.img";
  if (!disk.no_partition().empty()) {
    std::printf("partitions not tested, the file system is on the whole device: %s\n", disk.no_partition().c_str());
  }
  struct Row {
    std::string source;
    fs::path output;
    bool refused;
  };
  const Row rows[] = {
      {disk.device(), on_disk, true},    {disk.device(), disk.mountpoint(), true}, {disk.partition(), on_disk, true},
      {disk.device(), elsewhere, false}, {image.string(), on_disk, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source + " -> " + row.output.string());
    const auto checked = sw::check_not_on_source_disk(row.source, row.output);
    EXPECT_EQ(checked.has_value(), !row.refused);
    if (!checked) {
      EXPECT_EQ(checked.error().display(), "output path " + row.output.string() + " is on " + disk.partition_name() +
                                               ", a part of the source disk; recovered data is never written to the "
                                               "disk it is recovered from");
    }
  }
  // The writer itself refuses too, and creates nothing.
  const fs::path direct = disk.mountpoint() / "direct.bin";
  const std::uint8_t byte = 1;
  const auto written = sw::write_recovered_file(disk.device(), direct, std::span<const std::uint8_t>(&byte, 1), {});
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(std::holds_alternative<sw::safe_writer_errors::OnSourceDisk>(written.error().kind));
  EXPECT_FALSE(fs::exists(direct));
  EXPECT_FALSE(sw::OutputDirectory::open(disk.partition(), disk.mountpoint()).has_value());
}

}  // namespace
