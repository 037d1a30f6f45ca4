// The carver's speed. Two faces:
//
//   carver_bench --once IMAGE   carves IMAGE once with the commands' chunking
//                               (262,144 / 4,096) and prints the seconds taken,
//                               the file count and the bytes per second; the
//                               side-by-side script times it against foremost,
//                               scalpel and a plain read.
//   carver_bench [benchmark flags]
//                               Google Benchmark rows on in-memory data: the
//                               whole carve of 64 MiB of random bytes, the
//                               signature pre-filter alone, and a plain copy of
//                               the same bytes as the yardstick.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "../libs/file_carver/src/signature_scan.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/file_carver/carver.hpp"

namespace {

using data_recovery::core::FileBlockSource;
using data_recovery::core::MemoryBlockSource;
namespace carver = data_recovery::file_carver;

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

constexpr std::size_t kImage = 64U << 20;

const MemoryBlockSource& random_source() {
  static const MemoryBlockSource source(random_bytes(kImage));
  return source;
}

void carve_random(benchmark::State& state) {
  const auto& source = random_source();
  std::size_t files = 0;
  for (auto _ : state) {
    auto result = carver::carve_source(source, carver::CarveOptions{});
    if (!result) state.SkipWithError(result.error().display().c_str());
    files = result ? result->size() : 0;
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}
BENCHMARK(carve_random)->Name("carve_source/random_64MiB")->Unit(benchmark::kMillisecond);

void prefilter(benchmark::State& state) {
  const auto& bytes = random_source().bytes();
  for (auto _ : state) {
    std::size_t count = 0;
    for (std::size_t p = carver::detail::next_candidate(bytes.data(), bytes.size(), 0); p < bytes.size();
         p = carver::detail::next_candidate(bytes.data(), bytes.size(), p + 1)) {
      ++count;
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}
BENCHMARK(prefilter)->Name("prefilter/random_64MiB")->Unit(benchmark::kMillisecond);

void plain_copy(benchmark::State& state) {
  const auto& source = random_source();
  std::vector<std::uint8_t> chunk(carver::kDefaultChunkSize);
  for (auto _ : state) {
    for (std::uint64_t at = 0; at < kImage; at += chunk.size()) {
      auto read = source.read_at(at, chunk);
      benchmark::DoNotOptimize(read);
      benchmark::DoNotOptimize(chunk.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}
BENCHMARK(plain_copy)->Name("yardstick/copy_64MiB")->Unit(benchmark::kMillisecond);

int carve_once(const char* path) {
  auto source = FileBlockSource::open(path);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().display().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  auto files = carver::carve_source(*source, carver::CarveOptions{});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!files) {
    std::fprintf(stderr, "%s\n", files.error().display().c_str());
    return 1;
  }
  std::printf("seconds=%.3f files=%zu bytes=%llu MBps=%.1f\n", seconds, files->size(),
              static_cast<unsigned long long>(source->size()), static_cast<double>(source->size()) / seconds / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--once") return carve_once(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
