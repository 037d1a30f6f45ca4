#pragma once
// gtest matchers for std::expected results:
//   EXPECT_THAT(parse(bytes), HasValue(42));
//   EXPECT_THAT(parse(bad), FailsWith("invalid NTFS boot sector signature"));
// An error is compared by its user-visible text: display() where the error type
// has one, the error itself where it is a string.

#include <gmock/gmock.h>

#include <concepts>
#include <expected>
#include <string>
#include <utility>

namespace data_recovery::testing {

namespace detail {

template <typename E>
std::string error_text(const E& error) {
  if constexpr (requires {
                  { error.display() } -> std::convertible_to<std::string>;
                }) {
    return error.display();
  } else {
    return std::string(error);
  }
}

}  // namespace detail

// Matches a std::expected that holds a value matching `inner` (a value or a matcher).
MATCHER_P(HasValue, inner, "holds a matching value") {
  if (!arg.has_value()) {
    *result_listener << "failed with \"" << detail::error_text(arg.error()) << "\"";
    return false;
  }
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(arg)>::value_type>) {
    return true;
  } else {
    ::testing::StringMatchResultListener why;
    if (::testing::ExplainMatchResult(inner, *arg, &why)) return true;
    *result_listener << "holds " << ::testing::PrintToString(*arg);
    if (!why.str().empty()) *result_listener << ", " << why.str();
    return false;
  }
}

// Matches a std::expected that holds any value.
MATCHER(Succeeds, "succeeds") {
  if (arg.has_value()) return true;
  *result_listener << "failed with \"" << detail::error_text(arg.error()) << "\"";
  return false;
}

// Matches a std::expected that failed with exactly the text `text`.
MATCHER_P(FailsWith, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.has_value()) {
    *result_listener << "succeeded";
    return false;
  }
  const std::string actual = detail::error_text(arg.error());
  if (actual == std::string(text)) return true;
  *result_listener << "failed with \"" << actual << "\"";
  return false;
}

}  // namespace data_recovery::testing
