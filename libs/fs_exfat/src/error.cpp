#include "data_recovery/fs_exfat/error.hpp"

#include <string_view>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::fs_exfat {

namespace {

// Decodes one UTF-8 sequence of already validated text; returns the code point
// and advances `at`.
char32_t next_code_point(std::string_view s, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  int extra = 0;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  }
  ++at;
  for (int i = 0; i < extra && at < s.size(); ++i, ++at) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[at]) & 0x3F);
  }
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
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // C0 controls, DEL and the C1 controls are not printable.
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(utf8.substr(start, at - start));
        }
    }
  }
  out += '"';
  return out;
}

std::string ExFatError::display() const {
  struct Visitor {
    std::string operator()(const exfat_errors::Read& e) const {
      return fmt::format("Read error: {}", e.error.display());
    }
    std::string operator()(const exfat_errors::InvalidOemId& e) const {
      const std::string_view text(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      // Bytes that are not UTF-8 are shown as the empty text.
      return fmt::format("Invalid exFAT OEM ID: {}", debug_quoted(core::is_valid_utf8(text) ? text : ""));
    }
    std::string operator()(const exfat_errors::InvalidBootSignature& e) const {
      return fmt::format("Invalid boot signature: {:#06x}", e.value);
    }
    std::string operator()(const exfat_errors::InvalidBytesPerSectorShift& e) const {
      return fmt::format("Invalid bytes per sector shift: {}", e.shift);
    }
    std::string operator()(const exfat_errors::InvalidSectorsPerClusterShift& e) const {
      return fmt::format("Invalid sectors per cluster shift: {}", e.shift);
    }
    std::string operator()(const exfat_errors::InvalidCluster& e) const {
      return fmt::format("Invalid cluster: {}", e.cluster);
    }
    std::string operator()(const exfat_errors::UnexpectedEof&) const { return "Unexpected end of file/stream"; }
    std::string operator()(const exfat_errors::OffsetOverflow&) const { return "Computed offset overflowed u64"; }
    std::string operator()(const exfat_errors::DataLengthTooLarge& e) const {
      return fmt::format("Data length {} exceeds the {} bytes the source holds from the cluster heap on",
                         e.length, e.available);
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace data_recovery::fs_exfat
