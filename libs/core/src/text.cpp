/*
 * Encodes code points as UTF-8 and renders text in double quotes with escapes. debug_quoted steps
 * through its input one code point at a time, writes escapes for quotes, backslashes and control
 * characters, and copies the rest byte for byte. The input must already be valid UTF-8, since the
 * decoder trusts each lead byte for the sequence length.
 */
#include "data_recovery/core/text.hpp"

#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace data_recovery::core {

namespace {

// Decodes one code point of text already known to be valid UTF-8 and advances
// `at`; a sequence cut short by the end of the text ends there.
char32_t next_code_point(std::string_view s, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  std::size_t len = 1;
  char32_t cp = lead;
  if (lead >= 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else if (lead >= 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  }
  std::size_t i = 1;
  for (; i < len && at + i < s.size(); ++i) {
    // Each following byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  }
  at += i;
  return cp;
}

}  // namespace

// Picks the shortest form by range; 0x20AC gives E2 82 AC. The value is not checked, so callers
// must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t start = at;
    const char32_t cp = next_code_point(utf8, at);
    // In the cases below, continue goes on with the while loop and so skips the general handling
    // after the switch.
    switch (cp) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      default:
        break;
    }
    // Control characters (C0, DEL, C1) are not printable and show as \u{..}.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      // The original bytes from start to at are copied, so nothing is encoded again.
      out.append(utf8.substr(start, at - start));
    }
  }
  out += '"';
  return out;
}

}  // namespace data_recovery::core
