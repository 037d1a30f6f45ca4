/*
 * Checks how parse_selected_id turns text into an unsigned 64-bit id, down to the exact wording of
 * its errors. One parameterized body runs over a table whose rows hold either the expected number
 * or the expected error text, and the kind of value held picks the branch of checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>

#include "data_recovery/app/commands.hpp"

namespace {

using data_recovery::app::parse_selected_id;

// Error texts are compared whole, so rewording one in the parser fails the table until it is
// changed here too.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalid = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";

struct IdCase {
  std::string text;
  std::variant<std::uint64_t, std::string> expected;  // the value, or the parse error text
};

class SelectedIdTest : public ::testing::TestWithParam<IdCase> {};

TEST_P(SelectedIdTest, ParsesOrNamesTheFault) {
  const auto& c = GetParam();
  const auto got = parse_selected_id(c.text);
  if (const auto* value = std::get_if<std::uint64_t>(&c.expected)) {
    // The assertion ends the test before the dereference below, and the streamed error is read
    // only when there is no value.
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, *value);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), std::get<std::string>(c.expected));
  }
}

// 18446744073709551615 is 2^64 - 1, the largest id accepted; one more is too large. A single
// leading plus and leading zeros are allowed, but a lone sign is invalid, not empty. The explicit
// length 2 keeps the NUL after the 1, since a plain literal would end there and become the valid
// id 1.
INSTANTIATE_TEST_SUITE_P(Table, SelectedIdTest,
                         ::testing::Values(IdCase{"0", std::uint64_t{0}}, IdCase{"100", std::uint64_t{100}},
                                           IdCase{"+100", std::uint64_t{100}}, IdCase{"007", std::uint64_t{7}},
                                           IdCase{"18446744073709551615", std::uint64_t{18446744073709551615ULL}},
                                           IdCase{"+18446744073709551615", std::uint64_t{18446744073709551615ULL}},
                                           IdCase{"", std::string(kEmpty)}, IdCase{"+", std::string(kInvalid)},
                                           IdCase{"-", std::string(kInvalid)}, IdCase{"-1", std::string(kInvalid)},
                                           IdCase{"++1", std::string(kInvalid)}, IdCase{"abc", std::string(kInvalid)},
                                           IdCase{" 1", std::string(kInvalid)}, IdCase{"1 ", std::string(kInvalid)},
                                           IdCase{"1.0", std::string(kInvalid)}, IdCase{"1e3", std::string(kInvalid)},
                                           IdCase{"0x10", std::string(kInvalid)},
                                           IdCase{"\xEF\xBC\x91", std::string(kInvalid)},
                                           IdCase{std::string("1\0", 2), std::string(kInvalid)},
                                           IdCase{"18446744073709551616", std::string(kTooLarge)},
                                           IdCase{"99999999999999999999999", std::string(kTooLarge)},
                                           // Read left to right, the first fault met decides.
                                           IdCase{"99999999999999999999x", std::string(kTooLarge)},
                                           IdCase{"x99999999999999999999", std::string(kInvalid)}));

}  // namespace
