#include "data_recovery/app/vfs_text.hpp"

#include <fmt/format.h>

namespace data_recovery::app {

std::string format_vfs_text(const vfs::VfsTree& tree) {
  std::string text;
  // Room for every line at once: the paths' bytes and at most this many more
  // per line (two tabs, the longest kind and status, two 20-digit numbers with
  // their keys, the line feed). A listing of deep paths, hundreds of MiB, is
  // then not copied over and over as it grows.
  constexpr std::size_t kMostPerLine = 2 + 9 + 9 + 6 + 20 + 4 + 20 + 1;
  text.reserve(tree.listed_path_bytes() + tree.entries().size() * kMostPerLine);
  tree.for_each_listed([&text](const vfs::VfsEntry& e, std::string_view path) {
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
  });
  return text;
}

}  // namespace data_recovery::app
