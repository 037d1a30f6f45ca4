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
//                               the same bytes as the yardstick; and the whole
//                               carve of 1 MiB and 64 MiB floods of each type's
//                               header beside random bytes of the same size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../libs/file_carver/src/signature_scan.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/file_carver/carver.hpp"
#include "data_recovery/file_carver/formats.hpp"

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

// Zero-filled space, as unwritten parts of a disk are: a pair of zero bytes
// begins no signature, so the scan passes over it at the pre-filter's pace.
void carve_zeros(benchmark::State& state) {
  static const MemoryBlockSource source(std::vector<std::uint8_t>(kImage, 0));
  for (auto _ : state) {
    auto result = carver::carve_source(source, carver::CarveOptions{});
    if (!result) state.SkipWithError(result.error().display().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImage));
}
BENCHMARK(carve_zeros)->Name("carve_source/zeros_64MiB")->Unit(benchmark::kMillisecond);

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

// Floods: the header a real file of each type starts with, repeated to fill
// the source. Nothing closes them but what the header itself holds.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> flood_header(std::string_view type) {
  if (type == "PNG") {
    return {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I',  'H',  'D',  'R', 0,
            0,    1,    0,    0,    0,    1,    0,    8,    6, 0, 0, 0,  0x5C, 0x72, 0xA8, 0x66};
  }
  if (type == "JPEG") return {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  if (type == "PDF") return bytes_of("%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");
  if (type == "ZIP") {
    std::vector<std::uint8_t> h = {0x50, 0x4B, 0x03, 0x04, 0x14, 0, 0, 0, 8, 0, 0, 0, 0, 0x21, 0};
    h.resize(26, 0);
    for (std::uint8_t b : {std::uint8_t{5}, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) h.push_back(b);
    for (char c : std::string_view("a.txt")) h.push_back(static_cast<std::uint8_t>(c));
    return h;
  }
  if (type == "MP4")
    return bytes_of(
        std::string_view("\0\0\0\x20"
                         "ftypisom\0\0\x02\0isomiso2avc1mp41",
                         32));
  // OLE: a 512-byte header naming one FAT sector (0) and the directory at 1.
  std::vector<std::uint8_t> h(512, 0xFF);
  const std::uint8_t head[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(h.data(), head, 8);
  std::fill(h.begin() + 8, h.begin() + 76, 0);
  const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(h.data() + at, &v, 4); };
  h[26] = 0x3E;
  h[28] = 0xFE;
  h[29] = 0xFF;
  h[30] = 9;
  h[32] = 6;
  put32(44, 1);
  put32(48, 1);
  put32(60, 0xFFFFFFFE);
  put32(68, 0xFFFFFFFE);
  put32(76, 0);
  return h;
}

// `header` again and again, cut at `n` bytes.
std::vector<std::uint8_t> repeated(const std::vector<std::uint8_t>& header, std::size_t n) {
  std::vector<std::uint8_t> out;
  out.reserve(n + header.size());
  while (out.size() < n) out.insert(out.end(), header.begin(), header.end());
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> flood(std::string_view type, std::size_t n) { return repeated(flood_header(type), n); }

void carve_bytes(benchmark::State& state, const MemoryBlockSource& source) {
  std::size_t files = 0;
  for (auto _ : state) {
    auto result = carver::carve_source(source, carver::CarveOptions{});
    if (!result) state.SkipWithError(result.error().display().c_str());
    files = result ? result->size() : 0;
    benchmark::DoNotOptimize(files);
  }
  state.counters["files"] = static_cast<double>(files);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void carve_flood(benchmark::State& state, std::string_view type) {
  const MemoryBlockSource source(flood(type, static_cast<std::size_t>(state.range(0))));
  carve_bytes(state, source);
}

void carve_random_sized(benchmark::State& state) {
  const MemoryBlockSource source(random_bytes(static_cast<std::size_t>(state.range(0))));
  carve_bytes(state, source);
}

constexpr std::int64_t kMiB = 1 << 20;
BENCHMARK(carve_random_sized)->Name("flood/random")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_flood, png, "PNG")->Name("flood/PNG")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_flood, jpeg, "JPEG")
    ->Name("flood/JPEG")
    ->Arg(kMiB)
    ->Arg(64 * kMiB)
    ->Unit(benchmark::kMillisecond);
// JPEG headers whose APP1 segment is as long as a segment can be. Packed at
// the signature's own length, every candidate's segment holds the next ones
// and its walk jumps 64 KiB ahead before it fails; spaced at the segment's
// length, each walk jumps onto the next header.
void carve_long_app1_flood(benchmark::State& state, bool packed) {
  std::vector<std::uint8_t> header = {0xFF, 0xD8, 0xFF, 0xE1, 0xFF, 0xFF};
  if (!packed) header.resize(4 + 0xFFFF, 0);
  const MemoryBlockSource source(repeated(header, static_cast<std::size_t>(state.range(0))));
  carve_bytes(state, source);
}
BENCHMARK_CAPTURE(carve_long_app1_flood, packed, true)
    ->Name("flood/JPEG-long-APP1-packed")
    ->Arg(kMiB)
    ->Arg(64 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_long_app1_flood, spaced, false)
    ->Name("flood/JPEG-long-APP1-spaced")
    ->Arg(kMiB)
    ->Arg(64 * kMiB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_flood, pdf, "PDF")->Name("flood/PDF")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_flood, zip, "ZIP")->Name("flood/ZIP")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_flood, mp4, "MP4")->Name("flood/MP4")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(carve_flood, ole, "OLE")->Name("flood/OLE")->Arg(kMiB)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond);

// The later table rows, whose real headers are not written out above: each
// flooded with its own signature where the row places it, zeros around it.
std::vector<std::uint8_t> signature_header(const carver::CarvedFormat& format) {
  std::vector<std::uint8_t> h(std::max<std::size_t>(64, format.signature_at + format.signature.size()), 0);
  std::memcpy(h.data() + format.signature_at, format.signature.data(), format.signature.size());
  return h;
}

void register_signature_floods() {
  for (const auto& format : carver::carved_formats()) {
    const std::string name(format.name);
    if (name == "PNG" || name == "JPEG" || name == "PDF" || name == "ZIP" || name == "MP4" || name == "OLE") continue;
    const auto header = signature_header(format);
    // Named by the signature's first byte too: two rows (TIFF's byte orders) share a name.
    char first[8];
    std::snprintf(first, sizeof first, "%02x", format.signature.empty() ? 0U : unsigned{format.signature[0]});
    benchmark::RegisterBenchmark(
        ("flood/" + name + "-" + first).c_str(),
        [header](benchmark::State& state) {
          const MemoryBlockSource source(repeated(header, static_cast<std::size_t>(state.range(0))));
          carve_bytes(state, source);
        })
        ->Arg(kMiB)
        ->Arg(64 * kMiB)
        ->Unit(benchmark::kMillisecond);
  }
}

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
  register_signature_floods();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
