// The NTFS reader's share of an extraction: extract_file_data of one large
// file against plain pread of the same byte ranges into a buffer of the same
// size (the yardstick), and the file read together with its SHA-256, hashed
// afterwards or by a FollowingSha256 while it is read. Reads the volume that bench/ntfs_bench.sh builds:
//   VARNO_NTFS_BENCH_IMAGE   default /tmp/varno-ntfs-bench/img/ntfs-100k.img
//   VARNO_NTFS_BENCH_RECORD  default 64 (big.bin, 100 MiB)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "data_recovery/core/following_sha256.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/fs_ntfs/extract.hpp"

namespace {

using namespace data_recovery;

struct Volume {
  std::string path;
  std::optional<core::FileBlockSource> source;
  fs_ntfs::NtfsBootSector boot;
  std::optional<fs_ntfs::MftRecord> record;
  std::string error;
};

const Volume& volume() {
  static const Volume v = [] {
    Volume v;
    const char* image = std::getenv("VARNO_NTFS_BENCH_IMAGE");
    const char* record = std::getenv("VARNO_NTFS_BENCH_RECORD");
    v.path = image ? image : "/tmp/varno-ntfs-bench/img/ntfs-100k.img";
    const std::size_t number = record ? std::stoull(record) : 64;
    auto source = core::FileBlockSource::open(v.path);
    if (!source) {
      v.error = "cannot open " + v.path + " (run bench/ntfs_bench.sh first): " + source.error().display();
      return v;
    }
    v.source.emplace(std::move(*source));
    auto boot = fs_ntfs::read_boot_sector(*v.source, 0);
    if (!boot) {
      v.error = boot.error().display();
      return v;
    }
    v.boot = *boot;
    auto records = fs_ntfs::read_mft_records(*v.source, v.boot, 0, number + 1);
    if (!records) {
      v.error = records.error().display();
      return v;
    }
    v.record = std::move(records->back());
    return v;
  }();
  return v;
}

// extract_file_data of the file, and with `hash` its SHA-256 in a pass of its own.
void extract_whole(benchmark::State& state, bool hash) {
  const Volume& v = volume();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto data = fs_ntfs::extract_file_data(*v.source, v.boot, 0, *v.record);
    if (!data) return state.SkipWithError(data.error().display().c_str());
    bytes = data->size();
    if (hash) {
      benchmark::DoNotOptimize(core::sha256_hex(*data));
    } else {
      benchmark::DoNotOptimize(data->data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_extract_file_data(benchmark::State& state) { extract_whole(state, false); }

// Read, then hashed in a pass of its own.
void BM_extract_then_hash(benchmark::State& state) { extract_whole(state, true); }

// Read while a second thread hashes behind the reader.
void BM_extract_following_hash(benchmark::State& state) {
  const Volume& v = volume();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::uint8_t> data;
    core::FollowingSha256 digest;
    auto read = fs_ntfs::extract_file_data_into(
        *v.source, v.boot, 0, *v.record, data,
        [&digest](std::span<const std::uint8_t> output, std::size_t ready) { digest.follow(output, ready); });
    if (!read) return state.SkipWithError(read.error().display().c_str());
    bytes = data.size();
    benchmark::DoNotOptimize(digest.finish_hex(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The same ranges, read with pread into a fresh zero-filled buffer.
void BM_pread_same_ranges(benchmark::State& state) {
  const Volume& v = volume();
  if (!v.error.empty()) return state.SkipWithError(v.error.c_str());
  const fs_ntfs::NtfsAttribute* data = nullptr;
  for (const auto& a : v.record->attributes) {
    if (a.attribute_type == fs_ntfs::AttributeType::Data && !a.name) data = &a;
  }
  const auto* runs = data ? std::get_if<fs_ntfs::attribute_values::DataRuns>(&data->value) : nullptr;
  if (runs == nullptr) return state.SkipWithError("the record has no non-resident unnamed stream");
  const auto size = std::get<fs_ntfs::attribute_forms::NonResident>(data->form).data_size;
  const int fd = ::open(v.path.c_str(), O_RDONLY | O_CLOEXEC);
  const std::uint64_t cluster = v.boot.cluster_size();
  for (auto _ : state) {
    std::vector<std::uint8_t> out(size, 0);
    std::uint64_t at = 0;
    for (const auto& run : runs->runs) {
      const std::uint64_t n = std::min(size - at, run.length * cluster);
      if (run.lcn && ::pread(fd, out.data() + at, n, static_cast<off_t>(*run.lcn * cluster)) < 0) {
        return state.SkipWithError("pread failed");
      }
      at += n;
      if (at == size) break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

BENCHMARK(BM_extract_file_data)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pread_same_ranges)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_extract_then_hash)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_extract_following_hash)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
