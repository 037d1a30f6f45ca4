#include "data_recovery/safe_writer/safe_writer.hpp"

#include "data_recovery/core/sha256.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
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
  }
  void TearDown() override {
    EXPECT_EQ(read_file(source()), kSourceBytes) << "the source was written";
    fs::remove_all(root_);
  }
  fs::path source() const { return root_ / "cases" / "disk.img"; }
  fs::path at(std::string_view relative) const { return fs::path(root_.native() + "/" + std::string(relative)); }
  // The canonical form of the cases directory, as InsideSource names it.
  std::string cases_canonical() const { return fs::canonical(root_ / "cases").native(); }

  fs::path root_;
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
      {source(), at("out/link.img"), same},              // a link to the source, resolved
      {source(), at("cases/sub/../disk.img"), same},     // ".." resolved
      {source(), at("cases/recovered.bin"),
       "output path " + at("cases/recovered.bin").native() + " must not be inside source directory " +
           cases_canonical()},
      {source(), at("out/cases_link/recovered.bin"),  // the directory reached through a link
       "output path " + at("out/cases_link/recovered.bin").native() + " must not be inside source directory " +
           cases_canonical()},
      {source(), at("cases/sub/recovered.bin"), ""},
      {source(), at("out/recovered.bin"), ""},
      {source(), at("out/plain.txt/recovered.bin"), ""},  // a file as parent: creation fails later
      {source(), at("missing/out.bin"), missing + at("missing").native()},
      {source(), at("mi\xffssing/out.bin"), missing + root_.native() + "/mi\xEF\xBF\xBDssing"},
      {source(), "/nonexistent/out.bin", missing + "/nonexistent"},
      {source(), "/", missing + "/"},
      {source(), "out.bin", missing},  // a bare name: the empty parent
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
  const fs::path output = at("cases/sub/empty.bin");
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
  const auto written = sw::write_recovered_file(source(), output, bytes_of(kPartial), 7, {},
                                                {{2, 2}, {6, 1}});
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_TRUE(written->partial());
  EXPECT_EQ(read_file(written->manifest_path),
            "source=" + source().native() + "\noutput=" + output.native() + "\nbytes_written=7\nsha256=" +
                data_recovery::core::sha256_hex(bytes_of(kPartial)) +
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
  EXPECT_EQ(dir.error().display(), os_text(EEXIST));
}

TEST_F(SafeWriter, StaleManifestIsReplaced) {
  // Longer than the new manifest, so that a missing truncation would leave a tail.
  write_file(at("out/photo.jpg.manifest.txt"), std::string(500, '#'));
  const auto written = sw::write_recovered_file(source(), at("out/photo.jpg"), bytes_of("abc"), std::nullopt);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(read_file(written->manifest_path),
            "source=" + source().native() + "\noutput=" + at("out/photo.jpg").native() +
                "\nbytes_written=3\nsha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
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

TEST_F(SafeWriter, ManifestLinkIsNotFollowed) {
  // A link where the manifest goes, pointing at the source: writing through it
  // would truncate the source.
  fs::create_symlink(source(), at("out/r.bin.manifest.txt"));
  const auto written = sw::write_recovered_file(source(), at("out/r.bin"), bytes_of("payload"), std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), os_text(ELOOP));
  EXPECT_EQ(read_file(at("out/r.bin")), "payload");  // the output stays in place
}

TEST_F(SafeWriter, FailedWriteKeepsThePartialOutput) {
  // A file-size limit makes the first write short and the next one fail.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit limit = old_limit;
  limit.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string data(5000, 'd');
  const auto written = sw::write_recovered_file(source(), at("out/big.bin"), bytes_of(data), std::nullopt);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), os_text(EFBIG));
  EXPECT_EQ(read_file(at("out/big.bin")), std::string(1000, 'd'));
  EXPECT_FALSE(fs::exists(at("out/big.bin.manifest.txt")));
}

// A digest given by the caller is collected once, after the data is in the
// output file, and only when everything before it succeeded; it is what the
// manifest records.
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
    std::string seen_in_file;
    const auto written = sw::write_recovered_file(
        source(), at(c.output), bytes_of("payload"), 3, [&](std::span<const std::uint8_t> data) {
          ++asked;
          seen_in_file = read_file(at(c.output));
          EXPECT_EQ(std::string(data.begin(), data.end()), "payload");
          return std::string("digest-from-the-caller");
        });
    EXPECT_EQ(written.has_value(), c.ok);
    EXPECT_EQ(asked, c.ok ? 1 : 0);
    if (!c.ok) continue;
    EXPECT_EQ(seen_in_file, "payload");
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

TEST(WriteManifest, FailsWithIoWhenTheDirectoryIsMissing) {
  sw::RecoveryManifest manifest{"/src/disk.img", "/nonexistent/dir/x.bin", "/nonexistent/dir/x.bin.manifest.txt",
                                kEmptySha, 0, std::nullopt, {}};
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

}  // namespace
