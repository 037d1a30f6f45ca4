// RTF sizing by brace balance: "{\rtf1" opens the outermost group and the
// file ends with the brace that closes it, and the line end a writer puts
// after it. Escaped braces and backslashes (\{ \} \\) do not count, and \binN
// skips N bytes of binary data. RTF is 7-bit text with 8-bit bytes allowed;
// a control byte other than tab, line feed, carriage return or form feed is
// not RTF, so the walk stops there.

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kHeader = 6;  // "{\rtf1"
// Groups nest far less deep than this in any writer's output.
constexpr std::uint64_t kDeepest = 4'096;

bool is_text(std::uint8_t b) { return b >= 0x20 || b == '\t' || b == '\n' || b == '\r' || b == '\f'; }
bool is_letter(std::uint8_t b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }

}  // namespace

std::optional<std::uint64_t> rtf_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  const auto head = in.fixed<kHeader>(start);
  if (!head || !core::ByteView(*head).starts_with_at(0, "{\\rtf1")) return std::nullopt;
  std::uint64_t depth = 1;
  std::uint64_t pos = start + kHeader;
  while (true) {
    const auto b = in.byte(pos);
    if (!b || !is_text(*b)) return std::nullopt;
    ++pos;
    if (*b == '{') {
      if (++depth > kDeepest) return std::nullopt;
    } else if (*b == '}') {
      if (--depth == 0) {
        // The line end a writer puts after the closing brace belongs to the file.
        if (in.byte(pos) == '\r') ++pos;
        if (in.byte(pos) == '\n') ++pos;
        return pos - start;
      }
    } else if (*b == '\\') {
      const auto next = in.byte(pos);
      if (!next || !is_text(*next)) return std::nullopt;
      if (!is_letter(*next)) {
        ++pos;  // a control symbol: \{ \} \\ \' \~ and the like
        continue;
      }
      // A control word: letters, an optional signed number, one optional space.
      std::uint64_t word_at = pos;
      while (true) {
        const auto c = in.byte(pos);
        if (!c || !is_letter(*c) || pos - word_at > 32) break;
        ++pos;
      }
      const bool bin =
          pos - word_at == 3 && in.byte(word_at) == 'b' && in.byte(word_at + 1) == 'i' && in.byte(word_at + 2) == 'n';
      if (in.byte(pos) == '-') ++pos;
      std::uint64_t number = 0;
      for (unsigned digits = 0; digits < 10; ++digits) {
        const auto c = in.byte(pos);
        if (!c || !is_digit(*c)) break;
        number = number * 10 + static_cast<std::uint64_t>(*c - '0');
        ++pos;
      }
      if (in.byte(pos) == ' ') ++pos;
      if (bin) {
        if (number > end - pos) return std::nullopt;
        pos += number;
      }
    }
  }
}

}  // namespace data_recovery::file_carver::detail
