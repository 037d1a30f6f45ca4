#include "data_recovery/fs_apfs/apfs_error.hpp"

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::fs_apfs {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

// Decodes one code point of text already known to be valid UTF-8 and advances `at`.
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
  for (std::size_t i = 1; i < len && at + i < s.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + i]) & 0x3F);
  }
  at += len;
  return cp;
}

}  // namespace

std::string debug_quoted(std::string_view utf8) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t start = at;
    const char32_t cp = next_code_point(utf8, at);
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
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    } else {
      out.append(utf8.substr(start, at - start));
    }
  }
  out += '"';
  return out;
}

std::string ApfsError::display() const {
  return std::visit(
      overloaded{
          [](const apfs_errors::Read& e) { return fmt::format("Read error: {}", e.error.display()); },
          [](const apfs_errors::ChecksumMismatch& e) {
            return fmt::format("Fletcher64 checksum mismatch: expected {:#018x}, got {:#018x}", e.expected, e.got);
          },
          [](const apfs_errors::InvalidMagic& e) {
            const std::string_view bytes(reinterpret_cast<const char*>(e.magic.data()), e.magic.size());
            return fmt::format("Invalid APFS magic: {}", debug_quoted(core::is_valid_utf8(bytes) ? bytes : ""));
          },
          [](const apfs_errors::UnexpectedEof&) { return std::string("Unexpected end of file/stream"); },
          [](const apfs_errors::InvalidBlockSize& e) { return fmt::format("Invalid APFS block size: {}", e.block_size); },
      },
      kind);
}

}  // namespace data_recovery::fs_apfs
