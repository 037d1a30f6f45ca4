/*
 * Checks the decoding of NTFS mapping pairs into runs of LCN, VCN and length. In each header byte
 * the low half gives the size of the length field and the high half the size of the LCN delta; a
 * zero byte ends the list. Deltas add up from run to run and VCNs follow from the lengths, so both
 * sums can overflow.
 */
#include "data_recovery/fs_ntfs/data_runs.hpp"
#include "data_recovery/testing/matchers.hpp"

#include <gtest/gtest.h>

namespace {

using data_recovery::testing::FailsWith;
using data_recovery::testing::Succeeds;

using namespace data_recovery::fs_ntfs;

struct RunRow {
  std::string label;
  std::vector<std::uint8_t> bytes;
  std::vector<DataRun> runs;
  std::string text;  // non-empty: the expected error
};

class DataRuns : public ::testing::TestWithParam<RunRow> {};

TEST_P(DataRuns, Decode) {
  const auto& row = GetParam();
  // A base offset of 64 shows that error positions are record offsets.
  const auto runs = parse_data_runs(row.bytes, 64);
  if (row.text.empty()) {
    ASSERT_THAT(runs, Succeeds());
    EXPECT_EQ(*runs, row.runs);
  } else {
    EXPECT_THAT(runs, FailsWith(row.text));
  }
}

// The largest LCN that fits, used to show that a full eight-byte delta is accepted.
constexpr std::int64_t kMax = INT64_MAX;

// In negative_delta, 0xF0 is -16 and takes LCN 16 back to 0. A header without a delta yields a
// sparse run. A negative LCN still decodes; extraction refuses it later. Bad headers and cut pairs
// are reported at their header, 64 + 3 = 67 in bad_second_header, but lcn_overflow is reported
// after the pair that overflows: 10 + 3 bytes consumed give 77. In vcn_overflow the first length
// is the largest u64, so one more cluster overflows.
INSTANTIATE_TEST_SUITE_P(
    Examples, DataRuns,
    ::testing::Values(
        RunRow{"one_run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0x5634, 0, 0x18}}, ""},
        RunRow{"then_sparse", {0x11, 0x05, 0x10, 0x01, 0x08, 0x00}, {{16, 0, 5}, {std::nullopt, 5, 8}}, ""},
        RunRow{"negative_delta", {0x11, 0x05, 0x10, 0x11, 0x03, 0xF0, 0x00}, {{16, 0, 5}, {0, 5, 3}}, ""},
        RunRow{"empty_list", {0x00}, {}, ""}, RunRow{"zero_length_run", {0x11, 0x00, 0x05, 0x00}, {{5, 0, 0}}, ""},
        RunRow{"negative_lcn", {0x11, 0x01, 0xFF, 0x00}, {{-1, 0, 1}}, ""},
        RunRow{"eight_byte_fields",
               {0x88, 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
               {{kMax, 0, 1}},
               ""},
        RunRow{"header_09",
               {0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
               {},
               "invalid NTFS data run at mapping pairs offset 64"},
        RunRow{"header_90", {0x90, 0x00}, {}, "invalid NTFS data run at mapping pairs offset 64"},
        RunRow{"bad_second_header",
               {0x11, 0x05, 0x10, 0xA1, 0x00},
               {},
               "invalid NTFS data run at mapping pairs offset 67"},
        RunRow{"no_terminator", {0x11, 0x05, 0x10}, {}, "invalid NTFS data run at mapping pairs offset 67"},
        RunRow{"empty_bytes", {}, {}, "invalid NTFS data run at mapping pairs offset 64"},
        RunRow{"pair_leaves_bytes",
               {0x11, 0x05, 0x10, 0x31, 0x01, 0x02},
               {},
               "invalid NTFS data run at mapping pairs offset 67"},
        RunRow{"lcn_overflow",
               {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01, 0x00},
               {},
               "invalid NTFS data run at mapping pairs offset 77"},
        RunRow{"vcn_overflow",
               {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x00},
               {},
               "computed NTFS offset overflows u64"}),
    [](const auto& info) { return info.param.label; });

}  // namespace
