/*
 * Turns read errors into text for people. An I/O error looks up its system text when it is made,
 * so displaying it later needs no further lookup. Display then picks one wording for each kind of
 * error.
 */
#include "data_recovery/core/read_error.hpp"

#include <cstring>

namespace data_recovery::core {

std::string os_error_text(int code) {
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  // The text may point into the local buffer, so it has to be copied before the function returns.
  return std::string(text);
}

std::string_view source_node_kind_name(read_errors::SourceNodeKind kind) {
  switch (kind) {
    case read_errors::SourceNodeKind::Directory:
      return "a directory";
    case read_errors::SourceNodeKind::Fifo:
      return "a FIFO";
    case read_errors::SourceNodeKind::Socket:
      return "a socket";
    case read_errors::SourceNodeKind::CharacterDevice:
      return "a character device";
    case read_errors::SourceNodeKind::Unknown:
      // Unknown leaves the switch for the fallback text below, which also serves a value outside
      // the enumeration.
      break;
  }
  return "a file of an unknown type";
}

ReadError ReadError::io(int code) { return ReadError{read_errors::Io{code, os_error_text(code)}}; }

std::string ReadError::display() const {
  // std::visit needs an overload for each alternative, so a new error kind without one does not
  // compile.
  struct Visitor {
    std::string operator()(const read_errors::Io& e) const { return fmt::format("I/O error: {}", e.message); }
    std::string operator()(const read_errors::OutOfRange& e) const {
      return fmt::format("read range is outside source: offset={}, length={}, size={}", e.offset, e.length, e.size);
    }
    std::string operator()(const read_errors::Overflow& e) const {
      return fmt::format("read range overflows u64: offset={}, length={}", e.offset, e.length);
    }
    std::string operator()(const read_errors::EmptyBuffer&) const { return "read buffer must not be empty"; }
    std::string operator()(const read_errors::LockPoisoned&) const { return "internal source lock was poisoned"; }
    std::string operator()(const read_errors::UnsupportedSource& e) const {
      return fmt::format("source {} is {}, not a disk image file or a block device", e.path,
                         source_node_kind_name(e.kind));
    }
    // The message is already a full sentence, built where the error was raised, as open_source
    // does, so it gets no prefix.
    std::string operator()(const read_errors::ImageSet& e) const { return e.message; }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace data_recovery::core
