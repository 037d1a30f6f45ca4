#include "data_recovery/app/vfs_text.hpp"

#include <fmt/format.h>

namespace data_recovery::app {

namespace {

// Path, kind, status, size and id of one entry, and the line feed.
void append_line(std::string& text, const vfs::VfsEntry& e, std::string_view path) {
  text += path;
  text += '\t';
  text += vfs::kind_name(e.kind);
  text += '\t';
  text += vfs::status_name(e.status);
  text += "\tsize=";
  if (e.size) {
    const fmt::format_int size(*e.size);
    text.append(size.data(), size.size());
  } else {
    text += '-';
  }
  text += "\tid=";
  const fmt::format_int id(e.id);
  text.append(id.data(), id.size());
  text += '\n';
}

}  // namespace

std::string format_vfs_text(const vfs::VfsTree& tree) {
  std::string text;
  // Room for every line at once: the paths' bytes and at most this many more
  // per line (two tabs, the longest kind and status, two 20-digit numbers with
  // their keys, the line feed). A listing of deep paths, hundreds of MiB, is
  // then not copied over and over as it grows.
  constexpr std::size_t kMostPerLine = 2 + 9 + 9 + 6 + 20 + 4 + 20 + 1;
  text.reserve(tree.listed_path_bytes() + tree.entries().size() * kMostPerLine);
  tree.for_each_listed([&text](const vfs::VfsEntry& e, std::string_view path) { append_line(text, e, path); });
  return text;
}

void write_vfs_text(const vfs::VfsTree& tree, const std::function<void(std::string_view)>& out) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece;
  piece.reserve(kPiece + 256);
  tree.for_each_listed([&](const vfs::VfsEntry& e, std::string_view path) {
    append_line(piece, e, path);
    if (piece.size() >= kPiece) {
      out(piece);
      piece.clear();
    }
  });
  if (!piece.empty()) out(piece);
}

}  // namespace data_recovery::app
