// The stages of an NTFS scan of 100,000 MFT records, one by one, on the volume
// that bench/ntfs_bench.sh builds (VARNO_NTFS_BENCH_IMAGE, default
// /tmp/varno-ntfs-bench/img/ntfs-100k.img): reading the records while mapping
// each to its entries and counting it for the report, building the tree, the
// report, the listing text, and the whole scan as the command runs it. Shows
// where a scan spends its time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/vfs_text.hpp"
#include "data_recovery/fs_ntfs/mft_record.hpp"
#include "data_recovery/scan_report/ntfs_scan_report.hpp"
#include "data_recovery/vfs/ntfs_adapter.hpp"

namespace {

using namespace data_recovery;
constexpr std::size_t kRecords = 100'000;

struct Scan {
  std::optional<core::FileBlockSource> source;
  fs_ntfs::NtfsBootSector boot;
  std::vector<vfs::VfsEntry> entries;
  scan_report::NtfsRecordTally tally;
  std::string error;
};

// Reads the records the way the scan does: each one mapped and counted, none kept.
std::expected<void, fs_ntfs::NtfsError> read_and_map(const Scan& s, std::vector<vfs::VfsEntry>& entries,
                                                     scan_report::NtfsRecordTally& tally) {
  vfs::NtfsEntryMapper mapper;
  auto read =
      fs_ntfs::for_each_mft_record(*s.source, s.boot, 0, kRecords, [&](std::size_t i, fs_ntfs::MftRecord& record) {
        mapper.add(i, record);
        tally.add(i, record);
      });
  entries = mapper.finish();
  return read;
}

const Scan& scan() {
  static const Scan s = [] {
    Scan s;
    const char* image = std::getenv("VARNO_NTFS_BENCH_IMAGE");
    auto source = core::FileBlockSource::open(image ? image : "/tmp/varno-ntfs-bench/img/ntfs-100k.img");
    if (!source) {
      s.error = "cannot open the bench volume (run bench/ntfs_bench.sh first): " + source.error().display();
      return s;
    }
    s.source.emplace(std::move(*source));
    auto boot = fs_ntfs::read_boot_sector(*s.source, 0);
    if (!boot) {
      s.error = boot.error().display();
      return s;
    }
    s.boot = *boot;
    if (auto read = read_and_map(s, s.entries, s.tally); !read) s.error = read.error().display();
    return s;
  }();
  return s;
}

#define REQUIRE_SCAN(state) \
  const Scan& s = scan();   \
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str())

void BM_read_and_map_records(benchmark::State& state) {
  REQUIRE_SCAN(state);
  for (auto _ : state) {
    std::vector<vfs::VfsEntry> entries;
    scan_report::NtfsRecordTally tally;
    benchmark::DoNotOptimize(read_and_map(s, entries, tally));
  }
}

void BM_tree_build(benchmark::State& state) {
  REQUIRE_SCAN(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = s.entries;
    state.ResumeTiming();
    benchmark::DoNotOptimize(vfs::VfsTree::build(std::move(copy)));
  }
}

void BM_report(benchmark::State& state) {
  REQUIRE_SCAN(state);
  const auto tree = vfs::VfsTree::build(s.entries);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan_report::NtfsScanReport::from_tally_and_tree(s.boot, s.tally, tree));
  }
}

void BM_format_vfs_text(benchmark::State& state) {
  REQUIRE_SCAN(state);
  const auto tree = vfs::VfsTree::build(s.entries);
  for (auto _ : state) benchmark::DoNotOptimize(app::format_vfs_text(tree));
}

void BM_whole_scan(benchmark::State& state) {
  REQUIRE_SCAN(state);
  for (auto _ : state) benchmark::DoNotOptimize(app::scan_ntfs(*s.source, 0, kRecords));
}

BENCHMARK(BM_read_and_map_records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tree_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_report)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_vfs_text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_whole_scan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
