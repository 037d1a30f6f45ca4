/*
 * Checks from one table that debug_quoted wraps text in quotes, escapes control characters, quotes
 * and backslashes, and keeps printable UTF-8.
 */
#include "data_recovery/core/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebugQuoted, EscapesLikeADebugPrint) {
  struct Row {
    // A view with its own length can hold a NUL: "a\0b" is given as 3 bytes.
    std::string_view text;
    const char* quoted;
  };
  const Row rows[] = {
      {"EXFAT   ", "\"EXFAT   \""},
      {"NXSB", "\"NXSB\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"tab\there\r\n", "\"tab\\there\\r\\n\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},                                   // C1 control
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},  // printable non-ASCII kept
      {"", "\"\""},
  };
  for (const auto& row : rows) EXPECT_EQ(data_recovery::core::debug_quoted(row.text), row.quoted);
}

}  // namespace
