// 100 extractions one after another from one opened source: each record is
// located directly (no walk over the records before it) and streamed through
// SHA-256 into a new file. The records are spread evenly from FIRST to LAST,
// and each benchmark takes one tenth of them, so that the time per extraction
// can be read against the record number. Reads the volume that
// bench/extract_stream.sh builds:
//   VARNO_STREAM_BENCH_IMAGE  default /tmp/varno-stream-bench/img/stream.img
//   VARNO_STREAM_BENCH_FIRST, VARNO_STREAM_BENCH_LAST  the record range
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/app/modes.hpp"
#include "data_recovery/app/streamed_output.hpp"
#include "data_recovery/core/block_source.hpp"

namespace {

using namespace data_recovery;

struct Volume {
  std::string path;
  std::optional<core::FileBlockSource> source;
  std::vector<std::uint64_t> records;  // 100, ascending
  std::string error;
};

const Volume& volume() {
  static const Volume v = [] {
    Volume v;
    const char* image = std::getenv("VARNO_STREAM_BENCH_IMAGE");
    v.path = image ? image : "/tmp/varno-stream-bench/img/stream.img";
    const char* first = std::getenv("VARNO_STREAM_BENCH_FIRST");
    const char* last = std::getenv("VARNO_STREAM_BENCH_LAST");
    if (first == nullptr || last == nullptr) {
      v.error = "set VARNO_STREAM_BENCH_FIRST and _LAST (bench/extract_stream.sh does)";
      return v;
    }
    const std::uint64_t a = std::stoull(first);
    const std::uint64_t b = std::stoull(last);
    for (std::uint64_t i = 0; i < 100; ++i) v.records.push_back(a + (b - a) * i / 99);
    auto source = core::FileBlockSource::open(v.path);
    if (!source) {
      v.error = source.error().display();
      return v;
    }
    v.source.emplace(std::move(*source));
    return v;
  }();
  return v;
}

// Extracts the records of tenth `state.range(0)` (0..9), ten per iteration.
void BM_extract_tenth(benchmark::State& state) {
  const Volume& v = volume();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const auto dir = std::filesystem::temp_directory_path() / "varno-stream-bench-out";
  std::filesystem::create_directories(dir);
  const auto tenth = static_cast<std::size_t>(state.range(0));
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    for (std::size_t i = tenth * 10; i < tenth * 10 + 10; ++i) {
      const auto target = dir / fmt::format("r{}", v.records[i]);
      state.PauseTiming();
      std::filesystem::remove(target);
      std::filesystem::remove(target.string() + ".manifest.txt");
      state.ResumeTiming();
      auto located = app::locate_ntfs(*v.source, 0, std::to_string(v.records[i]));
      if (!located) return state.SkipWithError(located.error().c_str());
      app::StreamedOutput output(v.path, target);
      auto missing = located->deliver(output);
      if (!missing) return state.SkipWithError(missing.error().c_str());
      auto manifest = output.commit(located->source_record, std::move(*missing));
      if (!manifest) return state.SkipWithError(manifest.error().display().c_str());
      bytes += manifest->bytes_written;
    }
  }
  state.counters["first_record"] = static_cast<double>(v.records[tenth * 10]);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_extract_tenth)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
