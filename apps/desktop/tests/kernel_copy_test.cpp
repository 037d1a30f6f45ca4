// Ranges of a plain image file are copied by the kernel into the output, and
// the digest is read back from the output: the files and their manifests must
// be exactly what reading the bytes through the process gives, with the
// unreadable sectors still zeros named missing, and the paths that cannot
// take the kernel's copy (small files, known bad sectors, compressed data,
// sources that are not plain files) still reading the bytes themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/streamed_output.hpp"
#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/fault_fs.hpp"
#include "data_recovery/testing/sources.hpp"
#include "first_byte_on_disk.hpp"
#include "temp_dir.hpp"

namespace {

using namespace data_recovery;
namespace drt = data_recovery::testing;
using Bytes = std::vector<std::uint8_t>;

const std::string kImages = DR_SOURCE_DIR "/fixtures/images/";

std::map<std::string, std::string> manifest_lines(const std::string& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto& value = out[line.substr(0, eq)];
    value += (value.empty() ? "" : ",") + line.substr(eq + 1);
  }
  return out;
}

// Collects a file's bytes in memory; takes nothing by copy, so the reader reads every byte.
class BytesSink final : public core::DataSink {
 public:
  std::span<std::uint8_t> block() override {
    block_.resize(64 << 10);
    return block_;
  }
  bool put(std::size_t n) override {
    bytes.insert(bytes.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  Bytes bytes;

 private:
  Bytes block_;
};

struct ExtractCase {
  const char* name;
  const char* id;
  // Unreadable ranges, relative to the file's first byte on the disk.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> bad;
  // The missing ranges expected in the manifest, as "START-END".
  std::string missing;
};

// The extract command over a FUSE file that fails reads of some sectors: the
// file equals what a reader that reads every byte itself delivers, with zeros
// over the unreadable sectors, and the manifest's digest is sha256 of the file.
TEST(KernelCopy, ExtractionFromAPlainImageEqualsReadingEveryByte) {
  if (auto why = drt::FaultMount::unavailable()) GTEST_SKIP() << *why;
  const std::string image = kImages + "ntfs_volume_extract.bin";
  const Bytes disk = test::read_file(image);
  const std::vector<ExtractCase> cases{
      {"$LogFile, 2 MiB in one run", "2", {}, ""},
      {"$LogFile, a sector unreadable inside", "2", {{300 * 1024, 512}}, "307200-307712"},
      {"$LogFile, its first sector unreadable", "2", {{0, 512}}, "0-512"},
      {"$LogFile, its last sector unreadable", "2", {{(2 << 20) - 512, 512}}, "2096640-2097152"},
      {"$UpCase, 128 KiB", "10", {{70000 - 70000 % 512, 512}}, "69632-70144"},
      {"sparse file, data between holes", "75", {}, ""},
      // Its first run is a 512 KiB hole: the data's 4,096th byte is the file's 528,384th.
      {"sparse file, a sector of its data unreadable", "75", {{4096, 512}}, "528384-528896"},
      {"compressed file", "73", {}, ""},
      {"compressed file, a unit's sector unreadable", "73", {{512, 512}}, "0-65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const core::MemoryBlockSource memory(disk);
    const std::uint64_t start = test::first_byte_on_disk(memory, "ntfs", std::stoull(c.id));
    std::vector<drt::FaultMount::Bad> bad;
    for (const auto& [at, length] : c.bad) bad.push_back({start + at, length});
    auto mount = drt::FaultMount::mount({image, bad, 0});
    ASSERT_TRUE(mount) << mount.error();

    // What a reader that reads every byte itself gives, zeros over the bad sectors.
    auto located = app::locate_ntfs(memory, 0, c.id);
    ASSERT_TRUE(located) << located.error();
    BytesSink reference;
    ASSERT_TRUE(located->deliver(reference));
    Bytes expected = reference.bytes;
    if (!c.missing.empty()) {
      const auto dash = c.missing.find('-');
      const auto from = std::stoull(c.missing.substr(0, dash));
      const auto to = std::min<std::uint64_t>(std::stoull(c.missing.substr(dash + 1)), expected.size());
      std::fill(expected.begin() + static_cast<std::ptrdiff_t>(from),
                expected.begin() + static_cast<std::ptrdiff_t>(to), 0);
    }

    test::TempDir out;
    const std::string output = out / "file";
    auto done = app::run_recovery_extract(app::ExtractArgs{(*mount)->file().string(), "ntfs", 0, c.id, output});
    ASSERT_TRUE(done) << done.error();
    const Bytes written = test::read_file(output);
    EXPECT_EQ(written, expected);
    const auto lines = manifest_lines(output + ".manifest.txt");
    EXPECT_EQ(lines.at("sha256"), core::sha256_hex(written));
    EXPECT_EQ(lines.at("bytes_written"), std::to_string(written.size()));
    if (c.missing.empty()) {
      EXPECT_EQ(lines.count("status"), 0U);
    } else {
      EXPECT_EQ(lines.at("status"), "partial");
      EXPECT_EQ(lines.at("missing_range"), c.missing);
    }
  }
}

// Counts the reads asked of a source and passes everything on, its plain file included.
class CountingSource final : public core::BlockSource {
 public:
  explicit CountingSource(const core::BlockSource& inner) : inner_(inner) {}
  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    read_bytes += buffer.size();
    return inner_.read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  [[nodiscard]] std::optional<core::FileRange> plain_file_range(core::ByteInterval range) const override {
    return inner_.plain_file_range(range);
  }
  mutable std::uint64_t read_bytes = 0;

 private:
  const core::BlockSource& inner_;
};

// As a reader does: offers the range to the sink, then reads what it did not take.
std::optional<std::uint64_t> deliver_range(const core::BlockSource& source, std::uint64_t from, std::uint64_t length,
                                           core::DataSink& sink) {
  const auto taken = sink.copy_from(source, from, length);
  if (!taken) return std::nullopt;
  for (std::uint64_t done = *taken; done < length;) {
    const auto block = sink.block();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    const auto got = source.read_at(from + done, block.first(n));
    if (!got) return std::nullopt;
    sink.read_from(done, from + done, n);
    if (!sink.put(n)) return std::nullopt;
    done += n;
  }
  return taken;
}

// The streamed output takes a plain file's range by the kernel's copy only
// where it can, within a file system and across two, and the file and its
// digest come out the same either way.
TEST(KernelCopy, StreamedOutputTakesOnlyWhatTheKernelCanCopy) {
  test::TempDir dir;
  const std::string disk_path = dir / "disk.img";
  const Bytes disk = drt::random_bytes(5 << 20, 41);
  test::write_file(disk_path, disk);
  auto file = core::FileBlockSource::open(disk_path);
  ASSERT_TRUE(file) << file.error().display();
  const core::MemoryBlockSource memory(disk);

  // Another file system for the output, where the machine has one (tmpfs).
  std::optional<std::string> other_fs;
  struct stat here {};
  struct stat shm {};
  if (::stat(dir.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev &&
      ::access("/dev/shm", W_OK) == 0) {
    other_fs = "/dev/shm";
  }

  struct Case {
    const char* name;
    bool plain_file;
    std::uint64_t from;
    std::uint64_t length;
    std::optional<std::uint64_t> expect_size;   // told to the output first
    std::vector<core::ByteInterval> known_bad;  // already in the job's map
    bool other_file_system;
    bool kernel_copies;
  };
  const std::vector<Case> cases{
      {"whole source", true, 0, disk.size(), std::nullopt, {}, false, true},
      {"unaligned range", true, 1234, (3 << 20) + 77, std::nullopt, {}, false, true},
      {"onto another file system", true, 4096, 4 << 20, std::nullopt, {}, true, true},
      {"a large file in a bulk run", true, 0, 2 << 20, 2 << 20, {}, false, true},
      {"below the smallest range", true, 0, (64 << 10) - 1, std::nullopt, {}, false, false},
      {"a small file, hashed inline", true, 0, 300 << 10, 300 << 10, {}, false, false},
      {"a sector already known bad", true, 0, 2 << 20, std::nullopt, {{1 << 20, (1 << 20) + 512}}, false, false},
      {"a source in memory", false, 0, 2 << 20, std::nullopt, {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_file_system && !other_fs) {
      std::cout << "[ SKIPPED  ] " << c.name << ": no second writable file system at /dev/shm\n";
      continue;
    }
    core::BadSectorMap map;
    for (const auto& r : c.known_bad) map.add_bad(r);
    core::JobContext job;
    job.set_bad_sectors(&map);
    const CountingSource counting(c.plain_file ? static_cast<const core::BlockSource&>(*file) : memory);
    const core::ResilientSource source(counting, map);

    test::TempDir here_out;
    std::optional<test::TempDir> shm_out;
    std::string output = here_out / "file";
    if (c.other_file_system) {
      // TempDir makes its directory under TMPDIR.
      const char* old = std::getenv("TMPDIR");
      ::setenv("TMPDIR", other_fs->c_str(), 1);
      shm_out.emplace();
      old != nullptr ? ::setenv("TMPDIR", old, 1) : ::unsetenv("TMPDIR");
      ASSERT_FALSE(shm_out->path().empty());
      output = *shm_out / "file";
    }
    app::StreamedOutput sink(disk_path, output, &job);
    if (c.expect_size) sink.expect_size(*c.expect_size);
    const auto taken = deliver_range(source, c.from, c.length, sink);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, c.kernel_copies ? c.length : 0);
    const auto manifest = sink.commit(std::nullopt, {});
    ASSERT_TRUE(manifest) << manifest.error().display();

    Bytes expected(disk.begin() + static_cast<std::ptrdiff_t>(c.from),
                   disk.begin() + static_cast<std::ptrdiff_t>(c.from + c.length));
    for (const auto& r : c.known_bad) {
      std::fill(expected.begin() + static_cast<std::ptrdiff_t>(r.begin - c.from),
                expected.begin() + static_cast<std::ptrdiff_t>(r.end - c.from), 0);
    }
    const Bytes written = test::read_file(output);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(manifest->sha256, core::sha256_hex(expected));
    EXPECT_EQ(manifest->bytes_written, c.length);
    EXPECT_EQ(manifest->partial(), !c.known_bad.empty());
    // The kernel's copy reads nothing through the process.
    if (c.kernel_copies) {
      EXPECT_EQ(counting.read_bytes, 0U);
    } else {
      EXPECT_GE(counting.read_bytes, c.length - 512 * c.known_bad.size());
    }
  }
}

// A stop requested during the kernel's copy leaves no file behind.
TEST(KernelCopy, AStopDuringTheCopyLeavesNothing) {
  test::TempDir dir;
  const std::string disk_path = dir / "disk.img";
  test::write_file(disk_path, drt::random_bytes(20 << 20, 42));
  auto file = core::FileBlockSource::open(disk_path);
  ASSERT_TRUE(file) << file.error().display();
  test::TempDir out;
  // Stopped once the first piece is copied, as its progress is reported.
  core::JobContext* self = nullptr;
  core::JobContext job([&](const core::JobProgress& p) {
    if (p.done != 0 && self != nullptr) self->request_stop();
  });
  self = &job;
  {
    app::StreamedOutput sink(disk_path, out / "file", &job);
    sink.report_progress(20 << 20, "ntfs");
    EXPECT_FALSE(sink.copy_from(*file, 0, 20 << 20).has_value());
    EXPECT_TRUE(job.stop_requested());
  }
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

}  // namespace
