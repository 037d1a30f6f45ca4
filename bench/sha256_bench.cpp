// SHA-256 throughput of our two compression paths beside OpenSSL's SHA256 on the
// same buffers: 64 bytes (one block plus padding), 4 KiB and 1 MiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdint>
#include <random>
#include <vector>

#include "data_recovery/core/sha256.hpp"

namespace {

namespace core = data_recovery::core;

std::vector<std::uint8_t> random_bytes(std::size_t size) {
  std::mt19937_64 rng(size);
  std::vector<std::uint8_t> data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

void ours(benchmark::State& state, int backend) {
  if (backend == 2 && !core::sha256_detail::sha_ni_available()) {
    state.SkipWithError("no SHA extensions on this CPU");
    return;
  }
  core::sha256_detail::force_backend(backend);
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    core::Sha256 hasher;
    hasher.update(data);
    auto digest = std::move(hasher).finalize();
    benchmark::DoNotOptimize(digest);
  }
  core::sha256_detail::force_backend(0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// OpenSSL 3's one-shot SHA256() looks the algorithm up on every call, which
// dominates at small sizes; the EVP form below fetches it once and reuses one
// context, and is the yardstick the ratios are taken against.
void openssl_oneshot(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(data.data(), data.size(), digest);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void openssl_evp(benchmark::State& state) {
  const auto data = random_bytes(static_cast<std::size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &length) != 1) {
      state.SkipWithError("OpenSSL digest failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(64)->Arg(4 << 10)->Arg(1 << 20); }

}  // namespace

BENCHMARK_CAPTURE(ours, sha_ni, 2)->Apply(sizes);
BENCHMARK_CAPTURE(ours, portable, 1)->Apply(sizes);
BENCHMARK(openssl_evp)->Apply(sizes);
BENCHMARK(openssl_oneshot)->Apply(sizes);

BENCHMARK_MAIN();
