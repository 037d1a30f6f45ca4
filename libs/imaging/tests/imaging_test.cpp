#include "data_recovery/imaging/imaging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data_recovery/core/sha256.hpp"
#include "data_recovery/testing/fault_fs.hpp"
#include "data_recovery/testing/loop_device.hpp"
#include "data_recovery/testing/sources.hpp"

namespace {

namespace fs = std::filesystem;
using namespace data_recovery;
using namespace data_recovery::imaging;
using core::ByteInterval;
using data_recovery::testing::Bytes;
using data_recovery::testing::random_bytes;
using data_recovery::testing::ScriptedSource;
using Ranges = std::vector<ByteInterval>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "imaging.XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The source's bytes with zeros over `bad`.
Bytes with_zeros(Bytes bytes, const Ranges& bad) {
  for (const auto& r : bad) std::fill(bytes.begin() + r.begin, bytes.begin() + r.end, std::uint8_t{0});
  return bytes;
}

// `ranges` widened to whole sectors (the last one cut at `size`) and merged.
Ranges whole_sectors(const Ranges& ranges, std::uint64_t sector, std::uint64_t size) {
  Ranges out;
  for (auto r : ranges) {
    r.begin -= r.begin % sector;
    r.end = std::min((r.end + sector - 1) / sector * sector, size);
    if (!out.empty() && r.begin <= out.back().end) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Asks the job to stop at the `stop_at`-th read, and fails that read and every
// later one as a cancelled job's source does.
class StopAt final : public core::BlockSource {
 public:
  StopAt(const core::BlockSource& inner, core::JobContext& job, int stop_at)
      : inner_(inner), job_(job), stop_at_(stop_at) {}
  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (++reads_ == stop_at_) job_.request_stop();
    if (job_.stop_requested()) return std::unexpected(core::ReadError::io(ECANCELED));
    return inner_.read_at(offset, buffer);
  }
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return inner_.logical_sector_size(); }

 private:
  const core::BlockSource& inner_;
  core::JobContext& job_;
  int stop_at_;
  mutable int reads_ = 0;
};

// An image file of `size` bytes in `dir`, open for writing.
struct ImageFile {
  fs::path path;
  int fd = -1;
  ImageFile(const fs::path& dir, std::uint64_t size) : path(dir / "image.bin") {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0) ADD_FAILURE() << "ftruncate";
  }
  ~ImageFile() {
    if (fd >= 0) ::close(fd);
  }
};

ImagingOptions small_blocks() {
  ImagingOptions options;
  options.copy_block = 64 << 10;
  options.narrow_block = 8 << 10;
  return options;
}

// Reads touching the bad sectors of a source: a few failed large reads per
// area, then each bad sector on its own, as ddrescue does.
TEST(Imager, CopiesEverythingReadableAndMapsExactlyTheBadSectors) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t sector;
    Ranges bad;
    bool short_reads;  // reads running into a bad area stop short at it, as pread does
  };
  const std::vector<Case> cases{
      {"one cluster", 1 << 20, 512, {{300 * 512, 350 * 512}}, false},
      {"clusters across block edges",
       1 << 20,
       512,
       {{65536 - 1024, 65536 + 2048}, {(8 << 10) * 20 - 512, (8 << 10) * 20 + 512}},
       false},
      {"first and last sectors", 1 << 20, 512, {{0, 512}, {(1 << 20) - 512, 1 << 20}}, false},
      {"short reads into bad areas", 1 << 20, 512, {{100000 - 100000 % 512, 120320}, {700416, 700928}}, true},
      {"4096-byte sectors, part of a sector bad", 1 << 20, 4096, {{40960 + 100, 40960 + 200}}, false},
      {"a long run of bad sectors", 4 << 20, 512, {{1 << 20, 3 << 20}}, false},
      {"source not a multiple of the sector", (1 << 20) + 300, 512, {{(1 << 20) - 512, (1 << 20) + 300}}, false},
  };
  for (const auto& c : cases) {
    ScriptedSource source(random_bytes(c.size, 21));
    source.sector_size = c.sector;
    for (const auto& r : c.bad) (c.short_reads ? source.unreadable : source.fail_ranges).push_back({r.begin, r.end});
    TempDir dir;
    ImageFile image(dir.path, c.size);
    RescueMap map(c.size);
    core::JobContext job;
    Imager imager(source, image.fd, map, dir.path / "map", job, small_blocks());
    ASSERT_TRUE(imager.run().has_value()) << c.name;
    EXPECT_FALSE(imager.stopped()) << c.name;
    EXPECT_TRUE(map.finished()) << c.name;
    const Ranges sectors = whole_sectors(c.bad, c.sector, c.size);
    EXPECT_EQ(map.areas(status::kBadSector), sectors) << c.name;
    EXPECT_EQ(read_file(image.path), with_zeros(source.bytes(), sectors)) << c.name;
    // The saved map is the final one.
    const auto saved = RescueMap::parse(read_text(dir.path / "map"), c.size);
    ASSERT_TRUE(saved.has_value()) << c.name;
    EXPECT_EQ(saved->rows(), map.rows()) << c.name;
    // Each bad sector is read once on its own; the copy passes add a few
    // failed reads per area and per small block of it.
    std::uint64_t bad_sectors = 0;
    std::uint64_t bad_blocks = 0;
    for (const auto& r : sectors) {
      bad_sectors += (r.length() + c.sector - 1) / c.sector;
      bad_blocks += r.length() / small_blocks().narrow_block;
    }
    std::uint64_t touching = 0;
    for (const auto& call : source.log.calls) {
      touching += std::any_of(sectors.begin(), sectors.end(), [&](const ByteInterval& r) {
        return call.offset < r.end && r.begin < call.offset + call.length;
      });
    }
    EXPECT_LE(touching, bad_sectors + 2 * bad_blocks + 10 * sectors.size()) << c.name;
    // A large read that stops short at a bad area is not asked for again:
    // the rest of its span is read in small reads, so each area costs one
    // large read and the small blocks that overlap it, beside its sectors.
    if (c.short_reads) {
      std::uint64_t wide = 0;
      std::uint64_t allowed = 0;
      for (const auto& r : sectors) {
        const std::uint64_t narrow = small_blocks().narrow_block;
        allowed += 1 + (r.end + narrow - 1) / narrow - r.begin / narrow;
      }
      for (const auto& call : source.log.calls) {
        wide += call.length > c.sector && std::any_of(sectors.begin(), sectors.end(), [&](const ByteInterval& r) {
                  return call.offset < r.end && r.begin < call.offset + call.length;
                });
      }
      EXPECT_LE(wide, allowed) << c.name;
    }
  }
}

// Stopped at any read and continued from the saved map, the run ends with the
// same image and map as one run; every map saved on the way claims only bytes
// the image already holds.
TEST(Imager, StoppedAnywhereAndResumedEndsAsOneRun) {
  const std::size_t size = 1 << 20;
  ScriptedSource source(random_bytes(size, 22));
  const Ranges bad{{200 * 512, 230 * 512}, {1000 * 512, 1001 * 512}, {1500 * 512, 1600 * 512}};
  for (const auto& r : bad) source.fail_ranges.push_back({r.begin, r.end});
  const Bytes expected = with_zeros(source.bytes(), bad);

  for (const int stop_at : {1, 2, 5, 9, 17, 30, 60, 100, 130, 150}) {
    TempDir dir;
    ImageFile image(dir.path, size);
    const fs::path map_path = dir.path / "map";
    RescueMap map(size);
    int runs = 0;
    for (bool stopped = true; stopped; ++runs) {
      ASSERT_LT(runs, 40) << stop_at;
      core::JobContext job;
      // The later runs stop every 40 reads.
      StopAt stopping(source, job, runs == 0 ? stop_at : 40);
      Imager imager(stopping, image.fd, map, map_path, job, small_blocks());
      ASSERT_TRUE(imager.run().has_value()) << stop_at;
      stopped = imager.stopped();
      // What the saved map claims, the image holds.
      auto saved = RescueMap::parse(read_text(map_path), size);
      ASSERT_TRUE(saved.has_value()) << stop_at;
      const Bytes now = read_file(image.path);
      for (const auto& r : saved->areas(status::kRescued)) {
        ASSERT_TRUE(std::equal(now.begin() + r.begin, now.begin() + r.end, source.bytes().begin() + r.begin))
            << stop_at << " at " << r.begin;
      }
      map = std::move(*saved);
    }
    EXPECT_GE(runs, 2) << stop_at;
    EXPECT_EQ(map.areas(status::kBadSector), bad) << stop_at;
    EXPECT_TRUE(map.finished()) << stop_at;
    EXPECT_EQ(read_file(image.path), expected) << stop_at;
  }
}

// Retry passes read the bad sectors again; a sector that reads on a later try
// is rescued, one that never does stays bad.
TEST(Imager, RetryPassesRescueSectorsThatReadLater) {
  const std::size_t size = 256 << 10;
  ScriptedSource source(random_bytes(size, 23));
  const ByteInterval flaky{100 * 512, 101 * 512};
  const ByteInterval dead{300 * 512, 302 * 512};
  source.fail_ranges.push_back({dead.begin, dead.end});
  int flaky_failures = 0;
  // The flaky sector fails its first four reads: through the copy passes and the trimming.
  source.deliver = [&](std::uint64_t offset, std::size_t length) -> std::optional<std::size_t> {
    if (offset < flaky.end && flaky.begin < offset + length && flaky_failures < 4) {
      ++flaky_failures;
      return flaky.begin > offset ? std::optional<std::size_t>(flaky.begin - offset) : std::optional<std::size_t>(0);
    }
    return std::nullopt;
  };
  for (const int retries : {0, 3}) {
    flaky_failures = 0;
    TempDir dir;
    ImageFile image(dir.path, size);
    RescueMap map(size);
    core::JobContext job;
    ImagingOptions options = small_blocks();
    options.retries = retries;
    Imager imager(source, image.fd, map, dir.path / "map", job, options);
    ASSERT_TRUE(imager.run().has_value());
    const Ranges expected_bad = retries == 0 ? Ranges{flaky, dead} : Ranges{dead};
    EXPECT_EQ(map.areas(status::kBadSector), expected_bad) << retries;
    EXPECT_EQ(read_file(image.path), with_zeros(source.bytes(), expected_bad)) << retries;
  }
}

// The digest taken while the run writes equals the SHA-256 of the finished
// image however it was filled: in order, around failed areas filled later by
// trimming, scraping and retries, over a run stopped and resumed (a new digest
// each run), and after an earlier run's rescued bytes. Only a clean source
// read from its start is digested with nothing read back. The spare buffer,
// lent when the digest lags, is tried by a digest with no patience at all.
TEST(ImageDigest, EqualsTheFinishedImagesSha256) {
  struct Case {
    const char* name;
    Ranges fail;        // reads touching these fail
    Ranges unreadable;  // reads stop short at these
    int retries;
    bool flaky;                    // one sector fails its first four reads
    std::vector<int> stops;        // runs stopped at these reads, then one to the end
    std::uint64_t rescued_before;  // an earlier run rescued [0, this)
  };
  const std::size_t size = 1 << 20;
  const std::vector<Case> cases{
      {"clean", {}, {}, 0, false, {}, 0},
      {"failed areas", {{300 * 512, 350 * 512}, {(64 << 10) - 512, (64 << 10) + 1024}}, {}, 0, false, {}, 0},
      {"first sector bad", {{0, 512}}, {}, 0, false, {}, 0},
      {"last sector bad", {{size - 512, size}}, {}, 0, false, {}, 0},
      {"short reads into bad areas", {}, {{100352, 120320}, {700416, 700928}}, 0, false, {}, 0},
      {"a retry rescues a sector", {{300 * 512, 302 * 512}}, {}, 2, true, {}, 0},
      {"stopped twice", {{200 * 512, 230 * 512}, {1500 * 512, 1600 * 512}}, {}, 0, false, {5, 30}, 0},
      {"stopped on a clean source", {}, {}, 0, false, {3}, 0},
      {"an earlier run's bytes", {{900 * 512, 901 * 512}}, {}, 0, false, {}, 256 << 10},
  };
  for (const bool patient : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(patient ? "patient digest" : "digest without patience");
      ScriptedSource source(random_bytes(size, 26));
      for (const auto& r : c.fail) source.fail_ranges.push_back({r.begin, r.end});
      for (const auto& r : c.unreadable) source.unreadable.push_back({r.begin, r.end});
      const ByteInterval flaky{100 * 512, 101 * 512};
      int flaky_failures = 0;
      if (c.flaky) {
        source.deliver = [&](std::uint64_t offset, std::size_t length) -> std::optional<std::size_t> {
          if (offset < flaky.end && flaky.begin < offset + length && flaky_failures < 4) {
            ++flaky_failures;
            return flaky.begin > offset ? flaky.begin - offset : 0;
          }
          return std::nullopt;
        };
      }
      TempDir dir;
      ImageFile image(dir.path, size);
      RescueMap map(size);
      if (c.rescued_before != 0) {
        ASSERT_EQ(::pwrite(image.fd, source.bytes().data(), c.rescued_before, 0),
                  static_cast<ssize_t>(c.rescued_before));
        map.set({0, c.rescued_before}, status::kRescued);
      }
      std::uint64_t read_back = 0;
      std::optional<std::string> digest;
      for (std::size_t run = 0; run <= c.stops.size(); ++run) {
        core::JobContext job;
        StopAt stopping(source, job, run < c.stops.size() ? c.stops[run] : -1);
        // Patient enough that a loaded machine never makes the run go on without
        // it, or lending the spare buffer whenever the thread is behind.
        ImageDigest following(image.fd, size, patient ? std::chrono::minutes(1) : std::chrono::milliseconds(0));
        ImagingOptions options = small_blocks();
        options.retries = c.retries;
        Imager imager(stopping, image.fd, map, dir.path / "map", job, options);
        imager.publish_final_limit(&following.limit());
        imager.lend_buffers(&following);
        ASSERT_TRUE(imager.run().has_value()) << c.name;
        ASSERT_EQ(imager.stopped(), run < c.stops.size()) << c.name << " run " << run;
        if (imager.stopped()) continue;  // the digest is dropped unfinished
        auto finished = following.finish(job);
        ASSERT_TRUE(finished.has_value()) << c.name << ": " << finished.error();
        digest = *finished;
        read_back = following.bytes_read_back();
      }
      ASSERT_TRUE(map.finished()) << c.name;
      const Bytes held = read_file(image.path);
      EXPECT_EQ(digest, core::sha256_hex(held)) << c.name;
      const Ranges bad = map.areas(status::kBadSector);
      EXPECT_EQ(held, with_zeros(source.bytes(), bad)) << c.name;
      if (patient && c.fail.empty() && c.unreadable.empty() && c.stops.empty() && c.rescued_before == 0) {
        EXPECT_EQ(read_back, 0U) << c.name;
      }
      if (c.rescued_before != 0) {
        EXPECT_GE(read_back, c.rescued_before) << c.name;
      }
    }
}

// --- image_source: paths, safety, resume and manifest ----------------------

struct Disk {
  TempDir src;
  TempDir out;
  fs::path source;
  Bytes bytes;
  explicit Disk(std::size_t size, std::uint32_t seed = 24)
      : source(src.path / "disk.img"), bytes(random_bytes(size, seed)) {
    write_file(source, bytes);
  }
};

std::map<std::string, std::string> manifest_lines(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

TEST(ImageSource, ImagesACleanSourceAndWritesItsManifest) {
  Disk disk(3 << 20);
  core::JobContext job;
  const fs::path image = disk.out.path / "copy.img";
  auto result = image_source({disk.source, image, disk.out.path / "copy.map", {}}, job);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->finished);
  EXPECT_FALSE(result->resumed);
  EXPECT_EQ(read_file(image), disk.bytes);
  const auto lines = manifest_lines(disk.out.path / "copy.img.manifest.txt");
  EXPECT_EQ(lines.at("sha256"), core::sha256_hex(disk.bytes));
  EXPECT_EQ(lines.at("bytes_written"), std::to_string(disk.bytes.size()));
  EXPECT_EQ(lines.at("rescued_bytes"), std::to_string(disk.bytes.size()));
  EXPECT_EQ(lines.at("unreadable_bytes"), "0");
  EXPECT_EQ(lines.count("status"), 0U);
  // Run again: nothing to do, nothing replaced.
  auto again = image_source({disk.source, image, disk.out.path / "copy.map", {}}, job);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(read_file(image), disk.bytes);
}

TEST(ImageSource, RefusesUnsafeOutputsBeforeWritingAnything) {
  Disk disk(64 << 10);
  const fs::path out = disk.out.path;
  write_file(out / "taken.img", Bytes(10, 7));
  write_file(out / "orphan.map", Bytes{});
  {
    std::ofstream map(out / "orphan.map");
    map << "0 + 1\n0 0x8000 +\n0x8000 0x8000 ?\n";
  }
  {
    std::ofstream map(out / "other.map");
    map << "0 + 1\n0 0x100000 +\n";
  }
  struct Case {
    const char* name;
    fs::path image;
    fs::path map;
    const char* error;
  };
  const std::vector<Case> cases{
      {"image beside the source", disk.src.path / "copy.img", out / "a.map", "must not be inside source directory"},
      {"map beside the source", out / "a.img", disk.src.path / "a.map", "must not be inside source directory"},
      {"existing image without its map", out / "taken.img", out / "new.map", "already exists and is not replaced"},
      {"map claiming bytes of a missing image", out / "missing.img", out / "orphan.map", "records rescued bytes"},
      {"map of another source", out / "b.img", out / "other.map", "the map covers 1048576 bytes but the source has"},
      {"map and image the same file", out / "c.img", out / "c.img", "two different files"},
      {"image is the source", disk.source, out / "d.map", "output path must not equal source path"},
      {"map in a missing directory", out / "e.img", out / "missing" / "e.map", "missing/e.map"},
  };
  for (const auto& c : cases) {
    core::JobContext job;
    auto result = image_source({disk.source, c.image, c.map, {}}, job);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.name << ": " << result.error();
  }
  EXPECT_FALSE(fs::exists(out / "missing.img"));
  EXPECT_FALSE(fs::exists(out / "b.img"));
  EXPECT_FALSE(fs::exists(out / "e.img"));
  EXPECT_FALSE(fs::exists(disk.src.path / "copy.img"));
  EXPECT_EQ(read_file(out / "taken.img"), Bytes(10, 7));
  EXPECT_EQ(read_file(disk.source), disk.bytes);
}

// A resumed image is written only where the map says the bytes are not yet
// rescued, and is never shortened.
TEST(ImageSource, ResumeWritesOnlyWhatTheMapLacks) {
  Disk disk(256 << 10);
  const fs::path image = disk.out.path / "copy.img";
  const fs::path map = disk.out.path / "copy.map";
  // An image holding marker bytes where the map says "rescued", and longer than the source.
  Bytes held(disk.bytes.size() + 4096, 0xAB);
  write_file(image, held);
  {
    std::ofstream out(map);
    out << "# from an earlier run\n0x10000 ? 1\n0x0 0x10000 +\n0x10000 0x10000 ?\n0x20000 0x20000 +\n";
  }
  core::JobContext job;
  auto result = image_source({disk.source, image, map, {}}, job);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->resumed);
  EXPECT_TRUE(result->finished);
  Bytes expected = held;
  std::copy(disk.bytes.begin() + 0x10000, disk.bytes.begin() + 0x20000, expected.begin() + 0x10000);
  EXPECT_EQ(read_file(image), expected);
}

// Imaging a device never writes onto that device: an image path on a file
// system mounted from the source device is refused before anything is read.
TEST(ImageSource, RefusesAnImageOnTheSourceDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "attaching and mounting a loop device needs root";
  if (std::system("command -v mkfs.ext2 >/dev/null 2>&1") != 0) GTEST_SKIP() << "mkfs.ext2 (e2fsprogs) is missing";
  TempDir dir;
  const fs::path disk = dir.path / "disk.img";
  write_file(disk, Bytes(8 << 20, 0));
  ASSERT_EQ(std::system(("mkfs.ext2 -q -F '" + disk.string() + "' >/dev/null 2>&1").c_str()), 0);
  data_recovery::testing::LoopDevice loop(disk);
  if (!loop.attached()) GTEST_SKIP() << loop.reason();
  const fs::path mnt = dir.path / "mnt";
  fs::create_directory(mnt);
  if (std::system(("mount -o ro '" + loop.device() + "' '" + mnt.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount " << loop.device() << " here";
  }
  core::JobContext job;
  auto result = image_source({loop.device(), mnt / "copy.img", dir.path / "copy.map", {}}, job);
  (void)std::system(("umount '" + mnt.string() + "'").c_str());
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("a part of the source disk"), std::string::npos) << result.error();
  EXPECT_FALSE(fs::exists(dir.path / "copy.map"));
}

// --- through the kernel, against GNU ddrescue --------------------------------

struct FailingDisk {
  Disk disk;
  Ranges bad;
  std::unique_ptr<data_recovery::testing::FaultMount> mount;
  FailingDisk(std::size_t size, Ranges bad_ranges) : disk(size, 25), bad(std::move(bad_ranges)) {
    data_recovery::testing::FaultMount::Options options{disk.source, {}, 1};
    for (const auto& r : bad) options.bad.push_back({r.begin, r.length()});
    auto mounted = data_recovery::testing::FaultMount::mount(options);
    if (mounted)
      mount = std::move(*mounted);
    else
      ADD_FAILURE() << mounted.error();
  }
};

const Ranges kInjected{{512 * 100, 512 * 150},
                       {(1 << 20) + 512 * 7, (1 << 20) + 512 * 9},
                       {(3 << 20) - 512, 3 << 20},
                       {(5 << 20) + 4096, (5 << 20) + 4096 + 512 * 50}};

TEST(ImageSource, ImagesAFailingDiskThroughTheKernel) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  FailingDisk failing(6 << 20, kInjected);
  ASSERT_TRUE(failing.mount);
  const fs::path image = failing.disk.out.path / "copy.img";
  const fs::path map = failing.disk.out.path / "copy.map";
  core::JobContext job;
  auto result = image_source({failing.mount->file(), image, map, {}}, job);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->finished);
  EXPECT_EQ(result->bad_ranges, kInjected);
  EXPECT_EQ(read_file(image), with_zeros(failing.disk.bytes, kInjected));
  const auto lines = manifest_lines(image.string() + ".manifest.txt");
  EXPECT_EQ(lines.at("sha256"), core::sha256_hex(with_zeros(failing.disk.bytes, kInjected)));
  EXPECT_EQ(lines.at("unreadable_bytes"), std::to_string(512 * (50 + 2 + 1 + 50)));
  EXPECT_EQ(lines.at("status"), "partial");

  if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ddrescuelog (package gddrescue) is not installed; scripts/install-deps --fixtures installs it";
  }
  // ddrescue's own tool reads our map and finds the same bad sectors.
  const auto listed = run("ddrescuelog -b512 -l- '" + map.string() + "'");
  ASSERT_TRUE(listed.has_value()) << "ddrescuelog refused the map:\n" << read_text(map);
  std::set<std::uint64_t> theirs;
  std::istringstream blocks(*listed);
  for (std::uint64_t block; blocks >> block;) theirs.insert(block);
  std::set<std::uint64_t> injected;
  for (const auto& r : kInjected) {
    for (std::uint64_t at = r.begin; at < r.end; at += 512) injected.insert(at / 512);
  }
  EXPECT_EQ(theirs, injected);
}

// A map GNU ddrescue left half done (copied and trimmed, not scraped) is
// continued: the image ends as ddrescue's full run would leave it.
TEST(ImageSource, ContinuesAMapGnuDdrescueLeft) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  if (std::system("command -v ddrescue >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ddrescue (package gddrescue) is not installed; scripts/install-deps --fixtures installs it";
  }
  FailingDisk failing(6 << 20, kInjected);
  ASSERT_TRUE(failing.mount);
  const fs::path image = failing.disk.out.path / "copy.img";
  const fs::path map = failing.disk.out.path / "copy.map";
  // -n: no scraping, so ddrescue leaves "not scraped" areas for us.
  ASSERT_TRUE(run("ddrescue -q -n -b512 '" + failing.mount->file().string() + "' '" + image.string() + "' '" +
                  map.string() + "' 2>&1")
                  .has_value());
  const auto before = RescueMap::parse(read_text(map), failing.disk.bytes.size());
  ASSERT_TRUE(before.has_value());
  ASSERT_GT(before->bytes(status::kNonScraped), 0U) << read_text(map);

  core::JobContext job;
  auto result = image_source({failing.mount->file(), image, map, {}}, job);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->resumed);
  EXPECT_TRUE(result->finished);
  EXPECT_EQ(result->bad_ranges, kInjected);
  EXPECT_EQ(read_file(image), with_zeros(failing.disk.bytes, kInjected));
}

// The manifest of an image made from a failing disk in two runs (the first
// stopped part way, the second resumed from its map with a retry pass) gives
// the SHA-256 that sha256sum finds in the image.
TEST(ImageSource, ManifestDigestMatchesSha256sumAfterAStopAndAResume) {
  if (auto why = data_recovery::testing::FaultMount::unavailable()) GTEST_SKIP() << *why;
  if (std::system("command -v sha256sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "sha256sum is not installed";
  Disk disk(6 << 20, 27);
  data_recovery::testing::FaultMount::Options options{disk.source, {}, 5};
  for (const auto& r : kInjected) options.bad.push_back({r.begin, r.length()});
  auto mounted = data_recovery::testing::FaultMount::mount(options);
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  const fs::path image = disk.out.path / "copy.img";
  const fs::path map = disk.out.path / "copy.map";

  core::JobContext first;
  // Asked to stop at the first report after bytes were rescued.
  auto stopped = image_source({(*mounted)->file(), image, map, {}}, first, [&](const ImagingProgress& p) {
    if (p.rescued != 0) first.request_stop();
  });
  ASSERT_TRUE(stopped.has_value()) << stopped.error();
  ASSERT_TRUE(stopped->stopped);
  ASSERT_FALSE(stopped->finished);

  core::JobContext second;
  ImagingRequest resume{(*mounted)->file(), image, map, {}};
  resume.options.retries = 1;
  auto result = image_source(resume, second);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_TRUE(result->resumed);
  ASSERT_TRUE(result->finished);
  EXPECT_EQ(result->bad_ranges, kInjected);
  const auto summed = run("sha256sum '" + image.string() + "'");
  ASSERT_TRUE(summed.has_value());
  EXPECT_EQ(manifest_lines(image.string() + ".manifest.txt").at("sha256"), summed->substr(0, 64));
  EXPECT_EQ(result->sha256, summed->substr(0, 64));
  EXPECT_EQ(read_file(image), with_zeros(disk.bytes, kInjected));
}

}  // namespace
