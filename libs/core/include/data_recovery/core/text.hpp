#pragma once
// Texts shown to the user that quote bytes read from disk.

#include <string>
#include <string_view>

namespace data_recovery::core {

// Quotes valid UTF-8 text in double quotes with backslash escapes: \0 \t \r \n
// \" \\ as such, other control characters (C0, DEL, C1) as \u{hex}.
[[nodiscard]] std::string debug_quoted(std::string_view utf8);

// Appends the UTF-8 form of one code point (at most U+10FFFF; decoders pass
// U+FFFD for what they cannot decode).
void append_utf8(std::string& out, char32_t cp);

}  // namespace data_recovery::core
