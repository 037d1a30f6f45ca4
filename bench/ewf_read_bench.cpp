// Reading a whole image through the source factory, in 1 MiB reads, the
// bytes discarded: the throughput every scan of an E01 image is bound by.
// The image is named by DR_EWF_BENCH_IMAGE (bench/ewf.sh makes one); without
// it the benchmark says so and skips.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/open_source.hpp"

namespace {

namespace core = data_recovery::core;

void read_whole(benchmark::State& state) {
  const char* path = std::getenv("DR_EWF_BENCH_IMAGE");
  if (path == nullptr) {
    state.SkipWithError("set DR_EWF_BENCH_IMAGE to the image to read");
    return;
  }
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Opened in the loop: a fresh handle has no chunk cached.
    auto source = core::open_source(path);
    if (!source) {
      state.SkipWithError(source.error().display().c_str());
      return;
    }
    std::uint64_t at = 0;
    const std::uint64_t size = (*source)->size();
    while (at < size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
      auto got = (*source)->read_at(at, std::span(buffer).first(want));
      if (!got || got->bytes_read == 0) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(buffer.data());
      at += got->bytes_read;
    }
    total += size;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

BENCHMARK(read_whole)->Arg(1 << 20)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
