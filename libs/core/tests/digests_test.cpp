/*
 * Tests the MD5 and SHA-1 digests against known values, and the two SHA-1 implementations against
 * each other. Each message is hashed in one call and, unless it is very long, again in pieces
 * through the update interface. force_backend sets the SHA-1 path for the calls that follow, so
 * each test selects a path before hashing and sets it to 0 at its end.
 */
#include "data_recovery/core/digests.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/sha256.hpp"

namespace dr = data_recovery::core;

namespace {

// The span points into the text without copying it, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Vector {
  std::string message;
  const char* md5;
  const char* sha1;
};

// RFC 1321's test suite, FIPS 180 / RFC 3174's SHA-1 examples, and the
// lengths around the padding boundary (55 fits one block, 56..64 need two).
// Values checked with Python's hashlib.
const std::vector<Vector>& vectors() {
  // A block has 64 bytes, and padding takes at least one marker byte and eight for the length. 55
  // + 1 + 8 = 64 just fits, while 56 spills into a second block. The table is built once, on first
  // use.
  static const std::vector<Vector> table = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"a", "0cc175b9c0f1b6a831c399e269772661", "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", "32d10c7b8cf96570ca04ce37f2a19d84240d3a89"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65", "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218", "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367", "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  return table;
}

}  // namespace

TEST(Digests, KnownVectorsWholeAndInPieces) {
  for (const int backend : {1, 2}) {
    if (backend == 2 && !dr::sha256_detail::sha_ni_available()) {
      GTEST_SKIP() << "no SHA extensions on this CPU: only the portable SHA-1 ran";
    }
    dr::sha1_detail::force_backend(backend);
    // Checks that the requested path is really in use; otherwise both rounds could test the same
    // code.
    ASSERT_STREQ(dr::sha1_detail::backend(), backend == 2 ? "sha-ni" : "portable");
    for (const auto& v : vectors()) {
      SCOPED_TRACE(v.message.substr(0, 20) + " (" + std::to_string(v.message.size()) + " bytes)");
      EXPECT_EQ(dr::md5_hex(bytes_of(v.message)), v.md5);
      EXPECT_EQ(dr::sha1_hex(bytes_of(v.message)), v.sha1) << dr::sha1_detail::backend();
      // Pieces that straddle block boundaries give the same digests.
      for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}}) {
        // The message of a million bytes is hashed whole but not in pieces.
        if (v.message.size() > 4096) continue;
        dr::Md5 md5;
        dr::Sha1 sha1;
        for (std::size_t at = 0; at < v.message.size(); at += piece) {
          // The last piece is cut to what is left: 80 bytes in pieces of 63 gives 63 and then 17.
          // The empty message gets no update at all and must still give its digest.
          const auto part = bytes_of(v.message).subspan(at, std::min(piece, v.message.size() - at));
          md5.update(part);
          sha1.update(part);
        }
        // finalize_hex is called on an rvalue, so the hasher is used up here; each piece size
        // starts with new ones.
        EXPECT_EQ(std::move(md5).finalize_hex(), v.md5) << piece;
        EXPECT_EQ(std::move(sha1).finalize_hex(), v.sha1) << piece;
      }
    }
  }
  dr::sha1_detail::force_backend(0);
}

// The two SHA-1 paths agree on random input of every length up to a few blocks.
TEST(Digests, Sha1PathsAgree) {
  if (!dr::sha256_detail::sha_ni_available()) GTEST_SKIP() << "no SHA extensions on this CPU";
  // The fixed seed gives the same bytes in every run, so a failing length can be reproduced.
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // Lengths from 0 to 300 cover every possible remainder within a 64-byte block, and up to four
  // full blocks.
  for (std::size_t n = 0; n <= data.size(); ++n) {
    const auto part = std::span(data).first(n);
    dr::sha1_detail::force_backend(1);
    // The portable result serves as the reference, and the length is printed if the other path
    // differs.
    const auto portable = dr::sha1_hex(part);
    dr::sha1_detail::force_backend(2);
    EXPECT_EQ(dr::sha1_hex(part), portable) << n;
  }
  dr::sha1_detail::force_backend(0);
}
