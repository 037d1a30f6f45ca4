/*
 * Tests bounded reads from a byte buffer and arithmetic that reports overflow. One fixed buffer,
 * holding 1 to 8 in order, serves all the view tests, so each expected number shows which bytes
 * were read and in what order. Reads, sub-views and sums that do not fit must give an empty
 * result.
 */
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace dr = data_recovery::core;

namespace {

const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteView, RangeTestAtTheBoundaries) {
  const dr::ByteView view(kBytes);
  const std::size_t size = view.size();
  EXPECT_TRUE(view.has(0, size));
  EXPECT_TRUE(view.has(size - 1, 1));
  // An empty range may start right at the end, but not one past it.
  EXPECT_TRUE(view.has(size, 0));
  EXPECT_FALSE(view.has(size - 1, 2));
  EXPECT_FALSE(view.has(size, 1));
  EXPECT_FALSE(view.has(size + 1, 0));
  // 1 + SIZE_MAX wraps to 0, so a check that simply added the two would accept this range.
  EXPECT_FALSE(view.has(1, SIZE_MAX));
  EXPECT_FALSE(view.has(SIZE_MAX, 1));
  EXPECT_FALSE(view.has(SIZE_MAX, SIZE_MAX));
}

TEST(ByteView, LittleAndBigEndianReads) {
  const dr::ByteView view(kBytes);
  EXPECT_EQ(view.u16(0), 0x0201);
  EXPECT_EQ(view.u32(4), 0x08070605u);
  EXPECT_EQ(view.u64(0), 0x0807060504030201ull);
  EXPECT_EQ(view.u32_be(0), 0x01020304u);
  // Three bytes from offset 1 are 02 03 04, and the lowest comes first, giving 0x040302.
  EXPECT_EQ(view.uint_le(1, 3), 0x040302u);
  EXPECT_EQ(view.u16(6), 0x0807);
  EXPECT_FALSE(view.u16(7));
  EXPECT_FALSE(view.u64(1));
  EXPECT_FALSE(view.u8(8));
  EXPECT_FALSE(view.u32(SIZE_MAX));
  // A width must be from 1 to 8 bytes to give a value that fits 64 bits.
  EXPECT_FALSE(view.uint_le(0, 9));
  EXPECT_FALSE(view.uint_le(0, 0));
}

TEST(ByteView, SubViewsStayInside) {
  const dr::ByteView view(kBytes);
  const auto tail = view.sub(6, 2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->u16(0), 0x0807);
  EXPECT_FALSE(tail->u8(2));
  EXPECT_FALSE(view.sub(7, 2));
  EXPECT_FALSE(view.sub(SIZE_MAX, 1));
  // Starting at the very end is allowed and leaves an empty view.
  EXPECT_TRUE(view.from(8));
  EXPECT_FALSE(view.from(9));
}

TEST(ByteView, FixedRegionsAreTakenOnlyWhole) {
  const dr::ByteView view(kBytes);
  // (at, taken): a 4-byte region fits at 0..4 and nowhere past it.
  const struct {
    std::size_t at;
    bool taken;
  } cases[] = {{0, true}, {4, true}, {5, false}, {8, false}, {SIZE_MAX, false}};
  for (const auto& c : cases) EXPECT_EQ(view.fixed<4>(c.at).has_value(), c.taken) << "at " << c.at;
  EXPECT_TRUE(dr::FixedBytes<8>::first_of(kBytes));
  EXPECT_FALSE(dr::FixedBytes<9>::first_of(kBytes));
}

TEST(ByteView, FixedRegionReadsMatchTheViewsReads) {
  // The region covers bytes 2 to 7 of the buffer, so its offset 0 holds 03 and its last byte, at
  // offset 5, holds 08.
  const auto region = dr::ByteView(kBytes).fixed<6>(2);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->u8<0>(), 0x03);
  EXPECT_EQ(region->u8<5>(), 0x08);
  EXPECT_EQ(region->u16<4>(), 0x0807);
  EXPECT_EQ(region->u32<1>(), 0x07060504u);
  EXPECT_EQ((region->array<3, 3>()), (std::array<std::uint8_t, 3>{0x06, 0x07, 0x08}));
  // Two 16-bit values from region offset 1 use the bytes 04 05 06 07.
  EXPECT_EQ((region->le_array<std::uint16_t, 1, 2>()), (std::array<std::uint16_t, 2>{0x0504, 0x0706}));
  EXPECT_EQ(region->view().u16(4), 0x0807);
  EXPECT_FALSE(region->view().u8(6));
  const auto whole = dr::FixedBytes<8>::first_of(kBytes);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->u64<0>(), 0x0807060504030201ull);
  // Region offset 1 is buffer offset 3, as the region starts at 2.
  EXPECT_EQ(region->u32_be<1>(), dr::ByteView(kBytes).u32_be(3));
  EXPECT_EQ(whole->u64_be<0>(), dr::ByteView(kBytes).u64_be(0));
  EXPECT_EQ(whole->u32_be<4>(), 0x05060708u);
}

TEST(CheckedMath, OverflowIsNothing) {
  EXPECT_EQ(dr::checked_add<std::uint64_t>(UINT64_MAX - 1, 1), UINT64_MAX);
  EXPECT_FALSE(dr::checked_add<std::uint64_t>(UINT64_MAX, 1));
  // UINT64_MAX / 2 + 1 is 2^63, and twice that is one more than 64 bits can hold.
  EXPECT_FALSE(dr::checked_mul<std::uint64_t>(UINT64_MAX / 2 + 1, 2));
  EXPECT_EQ(dr::checked_mul<std::uint64_t>(UINT64_MAX / 2, 2), UINT64_MAX - 1);
  EXPECT_FALSE(dr::checked_sub<std::uint32_t>(0, 1));
  EXPECT_FALSE(dr::checked_mul_add(1ull << 32, 1ull << 32, 0));
  // 512 * 8 + 7 = 4103: the product comes first, then the sum.
  EXPECT_EQ(dr::checked_mul_add(512, 8, 7), 4103u);
}

}  // namespace
