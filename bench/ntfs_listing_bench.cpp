// The stages of an NTFS scan of 100,000 MFT records, one by one, on the volume
// that bench/ntfs_bench.sh builds (VARNO_NTFS_BENCH_IMAGE, default
// /tmp/varno-ntfs-bench/img/ntfs-100k.img): reading and parsing the records,
// mapping them to entries, building the tree, the report, the listing text,
// and releasing the records. Shows where a whole scan spends its time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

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
  std::vector<fs_ntfs::MftRecord> records;
  std::string error;
};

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
    auto records = fs_ntfs::read_mft_records(*s.source, s.boot, 0, kRecords);
    if (!records) {
      s.error = records.error().display();
      return s;
    }
    s.records = std::move(*records);
    return s;
  }();
  return s;
}

#define REQUIRE_SCAN(state)                                           \
  const Scan& s = scan();                                             \
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str())

void BM_read_mft_records(benchmark::State& state) {
  REQUIRE_SCAN(state);
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<std::expected<std::vector<fs_ntfs::MftRecord>, fs_ntfs::NtfsError>> records;
    state.ResumeTiming();
    records.emplace(fs_ntfs::read_mft_records(*s.source, s.boot, 0, kRecords));
    state.PauseTiming();
    records.reset();  // freeing is measured on its own
    state.ResumeTiming();
  }
}

void BM_free_records(benchmark::State& state) {
  REQUIRE_SCAN(state);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_optional(s.records);
    state.ResumeTiming();
    copy.reset();
  }
}

void BM_entries_from_ntfs_records(benchmark::State& state) {
  REQUIRE_SCAN(state);
  for (auto _ : state) benchmark::DoNotOptimize(vfs::entries_from_ntfs_records(s.records));
}

void BM_tree_build(benchmark::State& state) {
  REQUIRE_SCAN(state);
  const auto entries = vfs::entries_from_ntfs_records(s.records);
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = entries;
    state.ResumeTiming();
    benchmark::DoNotOptimize(vfs::VfsTree::build(std::move(copy)));
  }
}

void BM_report(benchmark::State& state) {
  REQUIRE_SCAN(state);
  const auto tree = vfs::tree_from_ntfs_records(s.records);
  for (auto _ : state) {
    benchmark::DoNotOptimize(scan_report::NtfsScanReport::from_records_and_tree(s.boot, s.records, tree));
  }
}

void BM_format_vfs_text(benchmark::State& state) {
  REQUIRE_SCAN(state);
  const auto tree = vfs::tree_from_ntfs_records(s.records);
  for (auto _ : state) benchmark::DoNotOptimize(app::format_vfs_text(tree));
}

BENCHMARK(BM_read_mft_records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_free_records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_entries_from_ntfs_records)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_tree_build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_report)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_format_vfs_text)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
