// exFAT volumes whose FAT chains loop, against the same volume undamaged (the
// yardstick), through the commands as the page calls them. Made from
// fixtures/images/exfat_image.img into /tmp/varno-exfat-loop-bench/ (the
// fixture itself is only read):
//   root_loop   the root directory's chain names its own cluster, its cluster
//               holds no end-of-directory slot, and /docs and /frag name the
//               root's cluster as their own;
//   chain_loop  /frag/fragmented.bin's chain turns back to its first cluster
//               after two of its six clusters.
// Rows: scan/<volume> (run_recovery_scan) and extract/<volume>
// (run_recovery_extract of /hello.txt, or of fragmented.bin for chain_loop;
// the output file is removed after each run). Goal: every row well under 1 s.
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

void put_u32(std::vector<char>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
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
  std::string hello, fragmented, docs, frag;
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
  const fs::path out = kDir / "out.bin";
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
BENCHMARK_CAPTURE(extract, clean, &Images::clean, &Images::hello)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, root_loop, &Images::root_loop, &Images::hello)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(extract, chain_loop, &Images::chain_loop, &Images::fragmented)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
