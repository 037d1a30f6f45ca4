#include "data_recovery/app/vfs_text.hpp"

#include <fmt/format.h>

namespace data_recovery::app {

std::string format_vfs_text(const vfs::VfsTree& tree) {
  std::string text;
  for (const auto& [id, path] : tree.flattened()) {
    const vfs::VfsEntry* e = tree.entry(id);
    if (e == nullptr) continue;
    text += path;
    text += '\t';
    text += vfs::kind_name(e->kind);
    text += '\t';
    text += vfs::status_name(e->status);
    text += "\tsize=";
    if (e->size) {
      fmt::format_to(std::back_inserter(text), "{}", *e->size);
    } else {
      text += '-';
    }
    fmt::format_to(std::back_inserter(text), "\tid={}\n", id);
  }
  return text;
}

}  // namespace data_recovery::app
