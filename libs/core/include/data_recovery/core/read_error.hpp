#pragma once
// The error of every read from a source. Its display text is what the user sees.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace data_recovery::core {

namespace read_errors {
// The operating system refused an open, a metadata query or a read.
struct Io {
  int code = 0;         // errno value
  std::string message;  // the operating system's description of `code`
};
struct OutOfRange {
  std::uint64_t offset = 0;
  std::size_t length = 0;
  std::uint64_t size = 0;
};
struct Overflow {
  std::uint64_t offset = 0;
  std::size_t length = 0;
};
struct EmptyBuffer {};
struct LockPoisoned {};

// What a path names when it is neither a regular file nor a block device.
enum class SourceNodeKind { Directory, Fifo, Socket, CharacterDevice, Unknown };

// The path exists and opens, but names something no reader can read at
// random offsets: a directory, a FIFO, a socket or a character device.
struct UnsupportedSource {
  std::string path;  // as displayed, invalid UTF-8 shown as U+FFFD
  SourceNodeKind kind = SourceNodeKind::Unknown;
};

// A set of files that together hold one image (EWF segments, split raw
// parts) cannot be opened as one: a file is missing, out of order or of the
// wrong size. The message names the file and says what is wrong.
struct ImageSet {
  std::string message;
};
}  // namespace read_errors

struct ReadError {
  std::variant<read_errors::Io, read_errors::OutOfRange, read_errors::Overflow, read_errors::EmptyBuffer,
               read_errors::LockPoisoned, read_errors::UnsupportedSource, read_errors::ImageSet>
      kind;

  // Builds an Io error from an errno value, with the system's text for it.
  [[nodiscard]] static ReadError io(int code);

  // The user-visible text of this error.
  [[nodiscard]] std::string display() const;
};

// The noun for a kind of node, as used in the UnsupportedSource text ("a FIFO").
[[nodiscard]] std::string_view source_node_kind_name(read_errors::SourceNodeKind kind);

// The operating system's description of an errno value, as shown after "I/O error: ".
[[nodiscard]] std::string os_error_text(int code);

}  // namespace data_recovery::core

template <>
struct fmt::formatter<data_recovery::core::ReadError> : fmt::formatter<std::string> {
  auto format(const data_recovery::core::ReadError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
