/*
 * Splits paths into components by their text alone, without asking the file system. The private
 * split function yields byte ranges with a kind, and the public functions cut their answers out of
 * the original text by those ranges. Repeated and trailing slashes vanish, while ".." is kept and
 * not resolved.
 */
#include "data_recovery/core/path_parts.hpp"

#include <string_view>

namespace data_recovery::core {

namespace {

enum class PartKind { Root, Current, Up, Name };

struct Part {
  PartKind kind;
  std::size_t begin;  // byte range in the path's text
  std::size_t end;
};

std::vector<Part> split(std::string_view text) {
  std::vector<Part> parts;
  std::size_t at = 0;
  if (!text.empty() && text.front() == '/') {
    parts.push_back({PartKind::Root, 0, 1});
    at = 1;
  }
  bool first = parts.empty();
  while (at < text.size()) {
    if (text[at] == '/') {
      ++at;
      continue;
    }
    const std::size_t slash = text.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
    const std::string_view name = text.substr(at, end - at);
    if (name == ".") {
      // A "." counts only at the start of a relative path: "./a/." gives "." and "a", while "/./a"
      // gives "/" and "a".
      if (first) parts.push_back({PartKind::Current, at, end});
    } else {
      parts.push_back({name == ".." ? PartKind::Up : PartKind::Name, at, end});
    }
    first = false;
    at = end;
  }
  return parts;
}

}  // namespace

std::vector<std::string> path_components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  for (const Part& part : split(text)) out.emplace_back(text.substr(part.begin, part.end - part.begin));
  return out;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_components(a) == path_components(b);
}

std::optional<std::string> path_file_name(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto parts = split(text);
  // "a/." still has the name "a", since split drops the last dot, but "a/..", "/" and "" have
  // none.
  if (parts.empty() || parts.back().kind != PartKind::Name) return std::nullopt;
  return text.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto parts = split(text);
  if (parts.empty() || parts.back().kind == PartKind::Root) return std::nullopt;
  // The cut falls at the end of the last part but one: "a/b//c" keeps 3 bytes, "a/b", and "/a"
  // keeps "/". A lone "a" has the empty path as its parent.
  const std::size_t keep = parts.size() >= 2 ? parts[parts.size() - 2].end : 0;
  return std::filesystem::path(text.substr(0, keep));
}

}  // namespace data_recovery::core
