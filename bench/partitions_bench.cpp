// Partition listing and lost-volume search, side by side with a plain read.
//   QuickListing/1TB   the listing of a 1 TiB sparse disk with a GPT made by sgdisk
//   DeepEverySector    the every-sector search over a 1 GiB disk
//   DeepBoundaries     the default search (1 MiB and cylinder boundaries) over the same disk
//   PlainRead          reading the same 1 GiB in 4 MiB preads through the block source
// The 1 GiB disk holds the wiped-table fixture at its start and pseudo-random
// bytes after it, written once into $TMPDIR (or /tmp) and removed at exit.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/lost_volumes.hpp"
#include "data_recovery/partitions/partition_table.hpp"

namespace {

namespace fs = std::filesystem;
using namespace data_recovery;

fs::path scratch() {
  const char* tmp = std::getenv("TMPDIR");
  static const fs::path dir = fs::path(tmp ? tmp : "/tmp") / ("partitions_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(scratch(), ec);
  }
} cleanup;

const fs::path& terabyte_disk() {
  static const fs::path path = [] {
    const fs::path p = scratch() / "tb.img";
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, std::uint64_t{1} << 40);
    const std::string cmd = "sgdisk -n 1:2048:+512M -c 1:boot -n 2:0:+900G -c 2:data -n 3:0:0 -c 3:rest '" +
                            p.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return fs::path();
    return p;
  }();
  return path;
}

const fs::path& gib_disk() {
  static const fs::path path = [] {
    const fs::path p = scratch() / "gib.img";
    std::ofstream out(p, std::ios::binary);
    std::ifstream head(std::string(DR_SOURCE_DIR) + "/fixtures/images/part_wiped.img", std::ios::binary);
    out << head.rdbuf();
    std::mt19937_64 rng(18);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t written = 8 << 20; written < (std::uint64_t{1} << 30); written += block.size() * 8) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
    return p;
  }();
  return path;
}

void QuickListing(benchmark::State& state) {
  const fs::path& path = terabyte_disk();
  if (path.empty()) {
    state.SkipWithError("sgdisk is needed to make the 1 TiB disk");
    return;
  }
  for (auto _ : state) {
    auto source = core::FileBlockSource::open(path);
    auto table = partitions::read_partition_table(*source);
    if (!table || table->partitions.size() != 3) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(table);
  }
}
BENCHMARK(QuickListing)->Name("QuickListing/1TB")->Unit(benchmark::kMillisecond)->UseRealTime();

void Deep(benchmark::State& state, bool every_sector) {
  auto source = core::FileBlockSource::open(gib_disk());
  auto table = partitions::read_partition_table(*source);
  for (auto _ : state) {
    auto found = partitions::find_lost_volumes(*source, *table, {every_sector, 512});
    if (!found || found->volumes.size() < 3) state.SkipWithError("search failed");
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source->size()));
}
BENCHMARK_CAPTURE(Deep, DeepEverySector, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Deep, DeepBoundaries, false)->Unit(benchmark::kMillisecond)->UseRealTime();

void PlainRead(benchmark::State& state) {
  auto source = core::FileBlockSource::open(gib_disk());
  std::vector<std::uint8_t> buffer(4 << 20);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < source->size(); at += buffer.size()) {
      auto r = source->read_at(at, buffer);
      sum += r ? buffer[0] : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source->size()));
}
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
