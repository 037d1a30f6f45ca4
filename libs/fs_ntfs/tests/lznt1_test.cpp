#include "data_recovery/fs_ntfs/lznt1.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace ntfs = data_recovery::fs_ntfs;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Wraps chunk data in a header: compressed or stored.
Bytes chunk(const Bytes& data, bool compressed) {
  Bytes out;
  put16(out, static_cast<std::uint16_t>((compressed ? 0xB000 : 0x3000) | (data.size() - 1)));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

unsigned offset_bits_at(std::size_t position) {
  unsigned bits = 4;
  while (bits < 12 && (std::size_t{1} << bits) < position) ++bits;
  return bits;
}

// A greedy LZNT1 compressor written from the format's description, so that the
// round trip exercises back references at every position of a chunk.
Bytes compress(const Bytes& input) {
  Bytes out;
  for (std::size_t start = 0; start < input.size(); start += 4096) {
    const std::size_t end = std::min(input.size(), start + 4096);
    Bytes data;
    std::size_t pos = start;
    while (pos < end) {
      const std::size_t flag_at = data.size();
      data.push_back(0);
      for (unsigned bit = 0; bit < 8 && pos < end; ++bit) {
        const std::size_t produced = pos - start;
        const unsigned ob = offset_bits_at(produced);
        const std::size_t max_len = (std::size_t{1} << (16 - ob)) + 2;
        const std::size_t max_dist = std::min<std::size_t>(produced, std::size_t{1} << ob);
        std::size_t best_len = 0, best_dist = 0;
        for (std::size_t dist = 1; dist <= max_dist; ++dist) {
          std::size_t len = 0;
          while (pos + len < end && len < max_len && input[pos + len] == input[pos + len - dist]) ++len;
          if (len > best_len) best_len = len, best_dist = dist;
        }
        if (best_len >= 3) {
          data[flag_at] = static_cast<std::uint8_t>(data[flag_at] | (1u << bit));
          put16(data, static_cast<std::uint16_t>(((best_dist - 1) << (16 - ob)) | (best_len - 3)));
          pos += best_len;
        } else {
          data.push_back(input[pos++]);
        }
      }
    }
    if (data.size() <= 4096) {
      const Bytes c = chunk(data, true);
      out.insert(out.end(), c.begin(), c.end());
    } else {
      const Bytes c = chunk(
          Bytes(input.begin() + static_cast<std::ptrdiff_t>(start), input.begin() + static_cast<std::ptrdiff_t>(end)),
          false);
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  return out;
}

Bytes decompress_ok(const Bytes& input) {
  Bytes out;
  const auto result = ntfs::lznt1_decompress(input, out);
  EXPECT_TRUE(result.has_value()) << (result ? "" : ntfs::lznt1_fault_name(result.error().fault));
  return out;
}

TEST(Lznt1, HandMadeStreams) {
  EXPECT_TRUE(decompress_ok({}).empty());
  // A zero header ends the stream; what follows is not read.
  EXPECT_TRUE(decompress_ok({0x00, 0x00, 0xFF, 0xFF}).empty());
  EXPECT_EQ(decompress_ok(chunk(bytes_of("hello"), false)), bytes_of("hello"));
  // Flag 0b1000: three literals, then a reference of distance 3, length 9
  // (at position 3 the offset field has 4 bits: (3-1) << 12 | (9-3)).
  EXPECT_EQ(decompress_ok(chunk({0x08, 'a', 'b', 'c', 0x06, 0x20}, true)), bytes_of("abcabcabcabc"));
  // An overlapping reference of distance 1 repeats the last byte.
  EXPECT_EQ(decompress_ok(chunk({0x02, 'z', 0x07, 0x00}, true)), bytes_of("zzzzzzzzzzz"));
}

TEST(Lznt1, OffsetFieldWidensWithThePosition) {
  // After 17 literals the offset field has 5 bits and the length field 11:
  // 0x8000 is distance 17, length 3. Read with a 4-bit offset it would be
  // distance 9.
  Bytes data;
  const std::string literals = "ABCDEFGHIJKLMNOPQ";
  std::size_t i = 0;
  for (int group = 0; group < 3; ++group) {
    data.push_back(group == 2 ? 0x02 : 0x00);
    for (int k = 0; k < 8 && i < literals.size(); ++k) {
      if (group == 2 && k == 1) break;
      data.push_back(static_cast<std::uint8_t>(literals[i++]));
    }
  }
  put16(data, 0x8000);
  EXPECT_EQ(decompress_ok(chunk(data, true)), bytes_of("ABCDEFGHIJKLMNOPQABC"));
}

TEST(Lznt1, ShortChunkFollowedByAnotherIsPaddedToAFullChunk) {
  Bytes stream = chunk(bytes_of("first"), false);
  const Bytes second = chunk({0x00, 'x', 'y'}, true);
  stream.insert(stream.end(), second.begin(), second.end());
  Bytes expected = bytes_of("first");
  expected.resize(4096, 0);
  expected.push_back('x');
  expected.push_back('y');
  EXPECT_EQ(decompress_ok(stream), expected);
}

TEST(Lznt1, RoundTripsThroughEveryChunkPosition) {
  std::mt19937 rng(7);
  for (const std::size_t size : {1u, 17u, 4095u, 4096u, 4097u, 20000u}) {
    Bytes input(size);
    // Short alphabets and copied runs give references at many distances.
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 40 && rng() % 3 == 0) {
        input[i] = input[i - 1 - rng() % std::min<std::size_t>(i, 3000)];
      } else {
        input[i] = static_cast<std::uint8_t>('a' + rng() % 6);
      }
    }
    const Bytes packed = compress(input);
    // The references really were used, not only stored chunks.
    if (size >= 4096) {
      EXPECT_LT(packed.size(), input.size()) << size;
    }
    EXPECT_EQ(decompress_ok(packed), input) << size;
  }
  // Long runs use the longest references at each position.
  const Bytes zeros(12288, 0);
  EXPECT_EQ(decompress_ok(compress(zeros)), zeros);
}

TEST(Lznt1, AppendLimitStillChecksLaterChunks) {
  Bytes stream = chunk(bytes_of("abcdef"), false);
  const Bytes good = chunk(bytes_of("ghi"), false);
  stream.insert(stream.end(), good.begin(), good.end());
  Bytes out = {'>'};
  ASSERT_TRUE(ntfs::lznt1_decompress(stream, out, 4).has_value());
  EXPECT_EQ(out, bytes_of(">abcd"));

  const Bytes bad = chunk({0x01, 0x00, 0x00}, true);  // a reference at position 0
  stream.insert(stream.end(), bad.begin(), bad.end());
  Bytes limited;
  EXPECT_FALSE(ntfs::lznt1_decompress(stream, limited, 4).has_value());
}

struct Malformed {
  const char* name;
  Bytes input;
  ntfs::Lznt1Error error;
};

class Lznt1Malformed : public ::testing::TestWithParam<Malformed> {};

TEST_P(Lznt1Malformed, FailsWithTheFaultAndItsPosition) {
  Bytes out;
  const auto result = ntfs::lznt1_decompress(GetParam().input, out);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error) << ntfs::lznt1_fault_name(result.error().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Lznt1Malformed,
    ::testing::Values(
        Malformed{"signature", {0x05, 0x20, 'a', 'b'}, {ntfs::Lznt1Fault::BadSignature, 0}},
        Malformed{"signature_after_good_chunk", {0x00, 0x30, 'a', 0x00, 0x70}, {ntfs::Lznt1Fault::BadSignature, 3}},
        Malformed{"stored_size_past_end", {0x09, 0x30, 'a', 'b'}, {ntfs::Lznt1Fault::TruncatedChunk, 0}},
        Malformed{"lone_header_byte", {0x00, 0x30, 'a', 0x05}, {ntfs::Lznt1Fault::TruncatedHeader, 3}},
        Malformed{"reference_cut_short", {0x01, 0xB0, 0x01, 0x00}, {ntfs::Lznt1Fault::TruncatedReference, 3}},
        Malformed{"reference_at_start", {0x02, 0xB0, 0x01, 0x00, 0x00}, {ntfs::Lznt1Fault::ReferenceBeforeStart, 3}},
        // distance 3 from position 2
        Malformed{
            "reference_too_far", {0x04, 0xB0, 0x04, 'a', 'b', 0x00, 0x20}, {ntfs::Lznt1Fault::ReferenceBeforeStart, 5}},
        // one literal and a reference of length 4095 fill the chunk; one more item overflows it
        Malformed{"literal_past_4096", chunk({0x02, 'L', 0xFC, 0x0F, 'M'}, true), {ntfs::Lznt1Fault::ChunkTooLong, 6}},
        Malformed{"reference_past_4096",
                  chunk({0x06, 'L', 0xFC, 0x0F, 0x00, 0x00}, true),
                  {ntfs::Lznt1Fault::ChunkTooLong, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
