// The whole APFS scan as the command runs it (container superblock, volume scan,
// tree, report and listing) over containers built to make it repeat work: many
// volumes sharing one tree of full leaves, distinct volumes sharing a root,
// index nodes that all link to every node of the next level, and a directory
// chain as deep as a source of that size can hold. Each case is built in
// memory with the test image builder; the counters give the entries found and
// the listing's length, so that growth with the source shows beside the time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../libs/fs_apfs/tests/apfs_image.hpp"
#include "data_recovery/app/modes.hpp"
#include "data_recovery/core/block_source.hpp"

namespace {

using namespace data_recovery;
using apfs_test::child;
using apfs_test::dir_record;
using apfs_test::Image;
using apfs_test::Record;

constexpr std::uint32_t k4K = 4096;
constexpr std::uint32_t k64K = 65536;

// Every volume slot of the container superblock names volume 1, whose root is
// an index node over full leaves filling the rest of the source.
Image shared_root(std::uint32_t block_size, std::size_t blocks) {
  Image im(block_size, blocks);
  std::vector<Record> leaves;
  for (std::uint64_t b = 3; b < blocks; ++b) leaves.push_back(child(b));
  im.volume(1, 2);
  im.node(2, false, leaves);
  for (std::uint64_t b = 3; b < blocks; ++b) im.flood_leaf(b, 1, 16);
  im.container(std::vector<std::uint64_t>((block_size - 184) / 8, 1));
  return im;
}

// 100 distinct volume superblocks (blocks 1-100), all rooted at block 101, an
// index node over 146 full leaves.
Image distinct_volumes() {
  Image im(k4K, 248);
  std::vector<std::uint64_t> volumes;
  for (std::uint64_t b = 1; b <= 100; ++b) {
    im.volume(b, 101);
    volumes.push_back(b);
  }
  std::vector<Record> leaves;
  for (std::uint64_t b = 102; b < 248; ++b) {
    leaves.push_back(child(b));
    im.flood_leaf(b, 1, b);
  }
  im.node(101, false, leaves);
  im.container(volumes);
  return im;
}

// Five levels of 40 index nodes, each linking to all 40 of the next level (40^5
// paths), above 40 full leaves; two volumes on the same root.
Image fan_out() {
  constexpr std::uint64_t width = 40;
  constexpr std::uint64_t levels = 5;
  Image im(k4K, 3 + width * (levels + 1));
  auto level = [&](std::uint64_t first) {
    std::vector<Record> out;
    for (std::uint64_t i = 0; i < width; ++i) out.push_back(child(first + i));
    return out;
  };
  const std::uint64_t first = 3;
  im.volume(1, 2);
  im.node(2, false, level(first));
  for (std::uint64_t l = 0; l < levels; ++l) {
    for (std::uint64_t i = 0; i < width; ++i) im.node(first + l * width + i, false, level(first + (l + 1) * width));
  }
  for (std::uint64_t i = 0; i < width; ++i) im.flood_leaf(first + levels * width + i, 1, 16 + i);
  im.container({1, 1});
  return im;
}

// Directory records that each name the previous one as parent: one chain as
// deep as `blocks` - 3 leaves of 4 KiB hold.
Image deep_chain(std::size_t blocks) {
  Image im(k4K, blocks);
  const std::size_t per_leaf = (k4K - 56) / (8 + 15 + 20);
  std::uint64_t id = 16;
  std::vector<Record> leaves;
  for (std::uint64_t b = 3; b < blocks; ++b) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < per_leaf; ++i, ++id)
      records.push_back(dir_record(id == 16 ? 1 : id - 1, "d", id, true));
    im.node(b, true, records);
    leaves.push_back(child(b));
  }
  im.volume(1, 2);
  im.node(2, false, leaves);
  im.container({1});
  return im;
}

void run_scan(benchmark::State& state, const std::function<Image()>& make) {
  Image image = make();
  const core::MemoryBlockSource source(image.bytes());
  std::size_t entries = 0;
  std::size_t listing = 0;
  for (auto _ : state) {
    auto result = app::scan_apfs(source, 0);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    listing = result->vfs.size();
    const auto at = result->report.rfind("entries_read: ");
    entries = std::stoull(result->report.substr(at + 14));
    benchmark::DoNotOptimize(result);
  }
  state.counters["source_KiB"] = static_cast<double>(source.size()) / 1024;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["listing_KiB"] = static_cast<double>(listing) / 1024;
  // The rate is listing bytes per second: a chain's listing holds every
  // entry's full path, so its length grows with the square of the depth, and
  // a rate that stays put as the chain deepens is work linear in that length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * listing));
}

}  // namespace

BENCHMARK_CAPTURE(run_scan, shared_root_76KiB, [] { return shared_root(k4K, 19); })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, shared_root_1MiB_64KiB_blocks, [] {
  return shared_root(k64K, 16);
})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, distinct_volumes_992KiB, distinct_volumes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, fan_out_972KiB, fan_out)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, deep_chain_64KiB, [] { return deep_chain(16); })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, deep_chain_128KiB, [] { return deep_chain(32); })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, deep_chain_256KiB, [] { return deep_chain(64); })->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_scan, deep_chain_512KiB, [] { return deep_chain(128); })->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
