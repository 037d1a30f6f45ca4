#include "data_recovery/core/following_sha256.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "data_recovery/core/sha256.hpp"

namespace dc = data_recovery::core;

namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// The buffer is filled piece by piece, from its start, while the thread hashes
// behind; pieces of every size, including ones that cut SHA-256 blocks and
// the thread's slices, must give the digest of the whole.
TEST(FollowingSha256, DigestOfABufferFilledInPieces) {
  struct Case {
    std::size_t size;
    std::size_t piece;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{63, 7}, Case{64, 64}, Case{1000, 1}, Case{(3 << 20) + 17, 4099},
                       Case{(3 << 20) + 17, 1 << 20}, Case{5 << 20, 5 << 20}}) {
    SCOPED_TRACE(c.size);
    const auto want = random_bytes(c.size, c.size);
    std::vector<std::uint8_t> buffer(c.size, 0);
    dc::FollowingSha256 digest;
    for (std::size_t at = 0; at < c.size;) {
      const std::size_t n = std::min(c.piece, c.size - at);
      std::copy_n(want.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin() + static_cast<std::ptrdiff_t>(at));
      at += n;
      digest.follow(buffer, at);
      if (at % 3 == 0) std::this_thread::yield();
    }
    EXPECT_EQ(digest.finish_hex(buffer), dc::sha256_hex(want));
  }
}

TEST(FollowingSha256, HashesItsArgumentWhenItFollowedSomethingElse) {
  const auto data = random_bytes(100'000, 1);
  {
    dc::FollowingSha256 digest;  // never followed
    EXPECT_EQ(digest.finish_hex(data), dc::sha256_hex(data));
  }
  {
    // Followed a copy, then asked for the original: the original is hashed.
    auto copy = data;
    copy[5] ^= 1;
    dc::FollowingSha256 digest;
    digest.follow(copy, copy.size());
    EXPECT_EQ(digest.finish_hex(data), dc::sha256_hex(data));
  }
  {
    // Followed a prefix view of the buffer, then given the whole: hashed anew.
    dc::FollowingSha256 digest;
    digest.follow(std::span(data).first(1000), 1000);
    EXPECT_EQ(digest.finish_hex(data), dc::sha256_hex(data));
  }
  {
    // A later call naming another buffer changes nothing.
    auto other = random_bytes(100'000, 2);
    dc::FollowingSha256 digest;
    digest.follow(data, 10);
    digest.follow(other, other.size());
    EXPECT_EQ(digest.finish_hex(data), dc::sha256_hex(data));
  }
}

// Abandoned midway (the read failed): the destructor stops the thread before
// the buffer is freed (the sanitizer build sees any read after the free), and
// a digest started afresh on the same bytes is still right.
TEST(FollowingSha256, AbandonedDigestStopsBeforeTheBufferIsFreed) {
  for (int round = 0; round < 20; ++round) {
    auto buffer = std::make_unique<std::vector<std::uint8_t>>(random_bytes(4 << 20, round));
    const std::string want = dc::sha256_hex(*buffer);
    {
      dc::FollowingSha256 digest;
      digest.follow(*buffer, buffer->size() / 2 + static_cast<std::size_t>(round));
    }
    dc::FollowingSha256 again;
    again.follow(*buffer, buffer->size());
    EXPECT_EQ(again.finish_hex(*buffer), want);
    buffer.reset();
  }
}

}  // namespace
