#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "data_recovery/app/commands.hpp"

namespace data_recovery::app {

std::expected<std::uint64_t, std::string> parse_selected_id(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // One leading "+" is allowed, but only when digits follow it.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
  }
  // Digits are read left to right and the first fault met decides the text:
  // a stray character before the value overflows reads as an invalid digit,
  // an overflow before any stray character as too large.
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::unexpected(std::string("number too large to fit in target type"));
    }
  }
  return value;
}

}  // namespace data_recovery::app
