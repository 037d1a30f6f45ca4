/*
 * Checks SHA-256 against known digests on both compression paths, portable and SHA-NI, and then
 * checks the two paths against each other on random input. The parameterised suite forces a path
 * before each test and releases it afterwards; the path is shared state outside the hasher, so
 * code that forces one must set it back to 0. The last test calls the compression functions
 * directly and needs no forced path. Tests that need SHA extensions are skipped on CPUs without
 * them.
 */
#include "data_recovery/core/sha256.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace dr = data_recovery::core;
namespace detail = data_recovery::core::sha256_detail;

namespace {

// The values are passed straight to force_backend, so they must match the numbers it takes; 0 ends
// the forcing.
enum Backend { kPortable = 1, kShaNi = 2 };

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hash_in_pieces(std::span<const std::uint8_t> data, std::size_t piece) {
  dr::Sha256 hasher;
  // `piece` must not be 0, or the loop would never advance. Empty data skips the loop and
  // finalizes a hasher that was never updated.
  for (std::size_t at = 0; at < data.size(); at += piece)
    hasher.update(data.subspan(at, std::min(piece, data.size() - at)));
  return std::move(hasher).finalize_hex();
}

// Every test in this suite runs once per compression path.
class Sha256Backends : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == kShaNi && !detail::sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this CPU";
    detail::force_backend(GetParam());
    // Without this check a force that had no effect would let both parameters test the same path
    // unnoticed.
    ASSERT_STREQ(dr::sha256_backend(), GetParam() == kShaNi ? "sha-ni" : "portable");
  }
  // Runs after a skipped SetUp too, where resetting to 0 does no harm.
  void TearDown() override { detail::force_backend(0); }
};

struct Vector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples, and the lengths around the padding boundary: 55 bytes
// leave room for the 0x80 and the length in one block, 56..63 need a second
// block, 64 and 65 start a fresh block.
const std::vector<Vector>& vectors() {
  static const std::vector<Vector> table = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopq"
       "rstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  return table;
}

TEST_P(Sha256Backends, KnownDigestsWholeAndInPieces) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.message.size());
    EXPECT_EQ(dr::sha256_hex(bytes_of(v.message)), v.digest);
    // The sizes leave partial blocks in different ways. With 65 bytes in pieces of 63, the second
    // update brings two bytes: one completes the 64-byte block and the other starts the next.
    for (std::size_t piece : {1, 3, 63, 64, 65}) EXPECT_EQ(hash_in_pieces(bytes_of(v.message), piece), v.digest);
  }
}

TEST_P(Sha256Backends, OneMillionA) {
  // Exactly 15625 blocks of 64 bytes, so the padding gets a block to itself, while pieces of 1000
  // bytes mostly end inside a block.
  const std::string million(1'000'000, 'a');
  constexpr const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(dr::sha256_hex(bytes_of(million)), expected);
  EXPECT_EQ(hash_in_pieces(bytes_of(million), 1000), expected);
}

TEST_P(Sha256Backends, FinalizeGivesTheRawDigest) {
  dr::Sha256 hasher;
  hasher.update(bytes_of("abc"));
  const auto digest = std::move(hasher).finalize();
  // First and last byte of the "abc" digest; a digest word stored in the wrong byte order would
  // begin with 0xbf.
  EXPECT_EQ(digest[0], 0xba);
  EXPECT_EQ(digest[31], 0xad);
}

INSTANTIATE_TEST_SUITE_P(Paths, Sha256Backends, ::testing::Values(kPortable, kShaNi),
                         [](const auto& info) { return info.param == kShaNi ? "ShaNi" : "Portable"; });

// Hashes `data` with the given path, cut into random pieces (empty ones included).
std::string hash_random_pieces(Backend backend, std::span<const std::uint8_t> data, std::mt19937& rng) {
  detail::force_backend(backend);
  dr::Sha256 hasher;
  std::size_t at = 0;
  while (at < data.size()) {
    // A draw of 0 passes an empty piece and leaves `at` unchanged; the next draw carries on, so
    // the loop still ends.
    const std::size_t piece = std::min<std::size_t>(rng() % 200, data.size() - at);
    hasher.update(data.subspan(at, piece));
    at += piece;
  }
  auto hex = std::move(hasher).finalize_hex();
  detail::force_backend(0);
  return hex;
}

TEST(Sha256Paths, AgreeOnRandomDataInRandomPieces) {
  if (!detail::sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  std::mt19937 rng(20260101);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint8_t> data(rng() % 3000);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    detail::force_backend(kPortable);
    // Hashed in one call on the portable path, so a mismatch below can come from the cutting as
    // well as from the path.
    const std::string reference = dr::sha256_hex(data);
    detail::force_backend(0);
    // `rng` is passed by reference, so the two calls cut the same data at different places.
    ASSERT_EQ(hash_random_pieces(kShaNi, data, rng), reference) << "length " << data.size();
    ASSERT_EQ(hash_random_pieces(kPortable, data, rng), reference) << "length " << data.size();
  }
}

// The compression functions themselves, from arbitrary chaining values and over
// several blocks at once, so that the lane shuffles at entry and exit and the
// carry from one block to the next are checked apart from the padding.
TEST(Sha256Paths, CompressionAgreesFromArbitraryStates) {
  if (!detail::sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  std::mt19937 rng(7);
  for (std::size_t blocks = 1; blocks <= 9; ++blocks) {
    std::array<std::uint32_t, 8> a{};
    for (auto& word : a) word = static_cast<std::uint32_t>(rng());
    auto b = a;
    std::vector<std::uint8_t> data(64 * blocks);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(rng());
    // Both functions update the state in place, starting from equal copies and reading exactly 64
    // * blocks bytes.
    detail::compress_portable(a.data(), data.data(), blocks);
    detail::compress_sha_ni(b.data(), data.data(), blocks);
    EXPECT_EQ(a, b) << blocks << " blocks";
  }
}

}  // namespace
