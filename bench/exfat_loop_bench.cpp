// exFAT volumes whose FAT chains loop, against the same volume undamaged (the
// yardstick), through the commands as the page calls them. Made from
// fixtures/images/exfat_image.img into /tmp/varno-exfat-loop-bench/ (the
// fixture itself is only read):
//   root_loop   the root directory's chain names its own cluster, its cluster
//               holds no end-of-directory slot, and /docs and /frag name the
//               root's cluster as their own;
//   chain_loop  /frag/fragmented.bin's chain turns back to its first cluster
//               after two of its six clusters;
//   large_loop  a volume of our own making, 1 GiB (sparse) of 4 KiB clusters
//               whose root (cluster 2) holds kept.txt and two directories
//               naming cluster 2 as theirs, fills its cluster without an
//               end-of-directory slot and chains back to itself: the case where
//               a walk without loop checks re-reads the root's cluster as far
//               as the chain limits allow, for every directory it visits.
// Rows: scan/<volume> (run_recovery_scan) and extract/<volume>
// (run_recovery_extract of /hello.txt, or of fragmented.bin for chain_loop,
// into /tmp/varno-exfat-loop-bench-out/, emptied before each run). Goal: every row well under 1 s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_recovery/app/commands.hpp"

namespace {

using namespace data_recovery;
namespace fs = std::filesystem;

const fs::path kDir = "/tmp/varno-exfat-loop-bench";
constexpr std::uint64_t kFatStart = 24 * 512;
constexpr std::uint64_t kHeapStart = 32 * 512;
constexpr std::uint32_t kRootCluster = 5;
// /frag/fragmented.bin's first two clusters.
constexpr std::uint32_t kFragmentedFirst = 29, kFragmentedSecond = 31;

void put_le(std::vector<char>& bytes, std::uint64_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}
void put_u32(std::vector<char>& bytes, std::uint64_t at, std::uint32_t value) { put_le(bytes, at, value, 4); }

// A file entry set with a name of at most 15 ASCII characters.
std::vector<char> entry_set(const std::string& name, bool directory, std::uint32_t first, std::uint64_t length) {
  std::vector<char> set(96, 0);
  set[0] = static_cast<char>(0x85);
  set[1] = 2;
  set[4] = directory ? 0x10 : 0x20;
  set[32] = static_cast<char>(0xC0);
  set[33] = 0x01;
  set[35] = static_cast<char>(name.size());
  put_le(set, 32 + 8, length, 8);
  put_u32(set, 32 + 20, first);
  put_le(set, 32 + 24, length, 8);
  set[64] = static_cast<char>(0xC1);
  for (std::size_t i = 0; i < name.size(); ++i) set[66 + 2 * i] = name[i];
  return set;
}

// The large_loop volume: only its first megabytes are written.
void make_large_loop(const fs::path& path) {
  constexpr std::uint32_t kClusters = 262'144;
  constexpr std::uint32_t kFatSectors = (4 * (kClusters + 2) + 511) / 512;
  constexpr std::uint32_t kHeapSector = 24 + kFatSectors;
  std::vector<char> head(std::uint64_t{kHeapSector} * 512 + 4096, 0);
  const std::string oem = "EXFAT   ";
  std::copy(oem.begin(), oem.end(), head.begin() + 3);
  put_u32(head, 80, 24);
  put_u32(head, 84, kFatSectors);
  put_u32(head, 88, kHeapSector);
  put_u32(head, 92, kClusters);
  put_u32(head, 96, 2);
  head[108] = 9;
  head[109] = 3;
  head[110] = 1;
  head[510] = 0x55;
  head[511] = static_cast<char>(0xAA);
  put_u32(head, 24 * 512 + 0, 0xFFFFFFF8);
  put_u32(head, 24 * 512 + 4, 0xFFFFFFFF);
  put_u32(head, 24 * 512 + 8, 2);            // the root's chain names itself
  put_u32(head, 24 * 512 + 12, 0xFFFFFFFF);  // kept.txt's one cluster
  std::uint64_t at = std::uint64_t{kHeapSector} * 512;
  for (const auto& set :
       {entry_set("kept.txt", false, 3, 100), entry_set("back1", true, 2, 4096), entry_set("back2", true, 2, 0)}) {
    std::copy(set.begin(), set.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
    at += set.size();
  }
  for (; at < head.size(); at += 32) head[at] = 0x20;  // unused slots, no end of the directory
  std::ofstream(path, std::ios::binary).write(head.data(), static_cast<std::streamsize>(head.size()));
  fs::resize_file(path, std::uint64_t{kHeapSector} * 512 + std::uint64_t{kClusters} * 4096);
}

std::string id_of(const std::string& vfs, const std::string& path) {
  const auto at = vfs.find(path + "\t");
  if (at == std::string::npos || (at != 0 && vfs[at - 1] != '\n')) return {};
  const auto id = vfs.find("id=", at);
  return vfs.substr(id + 3, vfs.find('\n', id) - id - 3);
}

struct Images {
  fs::path clean = fs::path(DR_SOURCE_DIR) / "fixtures/images/exfat_image.img";
  fs::path root_loop = kDir / "root_loop.img";
  fs::path chain_loop = kDir / "chain_loop.img";
  fs::path large_loop = kDir / "large_loop.img";
  std::string hello, fragmented, docs, frag, kept;
};

const Images& images() {
  static const Images images = [] {
    Images im;
    fs::create_directories(kDir);
    std::ifstream in(im.clean, std::ios::binary);
    const std::vector<char> clean((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto listing = app::run_recovery_scan(app::ScanArgs{im.clean, "exfat", 0, 0});
    if (!listing) return im;
    im.hello = id_of(listing->vfs, "/hello.txt");
    im.fragmented = id_of(listing->vfs, "/frag/fragmented.bin");
    im.docs = id_of(listing->vfs, "/docs");
    im.frag = id_of(listing->vfs, "/frag");

    auto root = clean;
    put_u32(root, kFatStart + 4 * kRootCluster, kRootCluster);
    const std::uint64_t root_at = kHeapStart + (kRootCluster - 2) * 4096;
    for (std::uint64_t at = root_at; at < root_at + 4096; at += 32) {
      if (root[at] == 0) root[at] = 0x20;
    }
    for (const auto& dir : {im.docs, im.frag}) put_u32(root, std::stoull(dir) + 32 + 20, kRootCluster);
    std::ofstream(im.root_loop, std::ios::binary).write(root.data(), static_cast<std::streamsize>(root.size()));

    auto chain = clean;
    put_u32(chain, kFatStart + 4 * kFragmentedSecond, kFragmentedFirst);
    std::ofstream(im.chain_loop, std::ios::binary).write(chain.data(), static_cast<std::streamsize>(chain.size()));

    make_large_loop(im.large_loop);
    const auto large = app::run_recovery_scan(app::ScanArgs{im.large_loop, "exfat", 0, 0});
    if (large) im.kept = id_of(large->vfs, "/kept.txt");
    return im;
  }();
  return images;
}

void scan(benchmark::State& state, const fs::path Images::*image) {
  const auto& im = images();
  for (auto _ : state) {
    auto result = app::run_recovery_scan(app::ScanArgs{im.*image, "exfat", 0, 0});
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->vfs.data());
  }
}

void extract(benchmark::State& state, const fs::path Images::*image, const std::string Images::*id) {
  const auto& im = images();
  // Outside the sources' directory, as the safe writer requires.
  const fs::path out_dir = kDir.string() + "-out";
  fs::create_directories(out_dir);
  const fs::path out = out_dir / "out.bin";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(out);
    fs::remove(out.string() + ".manifest.txt");
    state.ResumeTiming();
    auto result = app::run_recovery_extract(app::ExtractArgs{im.*image, "exfat", 0, im.*id, out});
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result->data());
  }
}

BENCHMARK_CAPTURE(scan, clean, &Images::clean)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, root_loop, &Images::root_loop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, chain_loop, &Images::chain_loop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(scan, large_loop, &Images::large_loop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, clean, &Images::clean, &Images::hello)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, root_loop, &Images::root_loop, &Images::hello)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, chain_loop, &Images::chain_loop, &Images::fragmented)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, large_loop, &Images::large_loop, &Images::kept)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
