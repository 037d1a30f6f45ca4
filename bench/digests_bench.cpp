// MD5 and SHA-1 throughput of ours beside OpenSSL's (through EVP, the
// algorithm fetched once) on one random 1 MiB buffer; SHA-1 on both our
// compression paths.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "data_recovery/core/digests.hpp"
#include "data_recovery/core/sha256.hpp"

namespace {

namespace core = data_recovery::core;
constexpr std::int64_t kSize = 1 << 20;

// Built on the first call and shared by all rows; the fixed seed makes the bytes the same in every
// run.
const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> b(kSize);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

template <typename Hasher>
void ours(benchmark::State& state, int sha1_backend) {
  // Checked before the backend is forced, so a skipped row leaves the setting as it was.
  if (sha1_backend == 2 && !core::sha256_detail::sha_ni_available()) {
    state.SkipWithError("no SHA extensions on this CPU");
    return;
  }
  core::sha1_detail::force_backend(sha1_backend);
  for (auto _ : state) {
    // A new hasher for each pass, because finalize() is called on an rvalue and uses the hasher
    // up.
    Hasher hasher;
    hasher.update(data());
    auto digest = std::move(hasher).finalize();
    benchmark::DoNotOptimize(digest);
  }
  // The forced backend outlives the hashers, so it is put back to 0 for the rows that follow.
  core::sha1_detail::force_backend(0);
  // 100 iterations count as 100 * 1,048,576 = 104,857,600 bytes.
  state.SetBytesProcessed(state.iterations() * kSize);
}

void openssl(benchmark::State& state, const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    // Starts a new digest in the same context, so the loop allocates no context of its own.
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, data().data(), data().size());
    EVP_DigestFinal_ex(ctx, digest, &length);
    benchmark::DoNotOptimize(digest);
    benchmark::ClobberMemory();
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(state.iterations() * kSize);
}

// A plain name for the template instance, which BENCHMARK_CAPTURE puts into the row's name:
// ours_md5/md5.
void ours_md5(benchmark::State& state, int backend) { ours<core::Md5>(state, backend); }
void ours_sha1(benchmark::State& state, int backend) { ours<core::Sha1>(state, backend); }

BENCHMARK_CAPTURE(ours_md5, md5, 0);
BENCHMARK_CAPTURE(openssl, md5, "MD5");
BENCHMARK_CAPTURE(ours_sha1, sha1_sha_ni, 2);
BENCHMARK_CAPTURE(ours_sha1, sha1_portable, 1);
BENCHMARK_CAPTURE(openssl, sha1, "SHA1");

}  // namespace

BENCHMARK_MAIN();
