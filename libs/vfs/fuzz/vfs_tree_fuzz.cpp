// VfsTree::build over arbitrary entries: ids, parents and names taken from the
// input. Every id must sit in exactly one of roots, orphans or a children list,
// every entry must be listed once with the path path_for gives, and a walk
// from any id, on a parent cycle included, must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/vfs/vfs_tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  const core::ByteView view({data, size});
  std::vector<vfs::VfsEntry> entries;
  for (std::size_t at = 0; view.has(at, 4); at += 4) {
    vfs::VfsEntry e;
    e.id = *view.u8(at) % 32;
    const std::uint8_t parent = *view.u8(at + 1);
    if (parent != 0xff) e.parent = parent % 34;
    const std::uint8_t name = *view.u8(at + 2);
    e.name.assign(name % 3, static_cast<char>("aAb\xC3/"[name % 5]));
    switch (*view.u8(at + 3) % 3) {
      case 0:
        e.kind = vfs::VfsEntryKind::File;
        break;
      case 1:
        e.kind = vfs::VfsEntryKind::Directory;
        break;
      default:
        e.kind = vfs::VfsEntryKind::Unknown;
        break;
    }
    entries.push_back(e);
  }
  const auto tree = vfs::VfsTree::build(std::move(entries));

  std::map<vfs::VfsNodeId, int> seen;
  for (const auto id : tree.roots()) ++seen[id];
  for (const auto id : tree.orphans()) ++seen[id];
  for (const auto& [parent, list] : tree.children()) {
    if (list.empty() || !tree.entries().contains(parent)) std::abort();
    for (std::size_t i = 0; i < list.size(); ++i) {
      ++seen[list[i]];
      if (i > 0 && !vfs::entry_order_less(*tree.entry(list[i - 1]), *tree.entry(list[i]))) std::abort();
    }
  }
  if (seen.size() != tree.entries().size()) std::abort();
  for (const auto& [id, count] : seen) {
    if (count != 1 || !tree.entries().contains(id)) std::abort();
  }

  // Everything is listed, once.
  const auto listed = tree.flattened();
  if (listed.size() != tree.entries().size()) std::abort();
  std::size_t path_bytes = 0;
  for (const auto& [id, path] : listed) {
    if (tree.path_for(id) != path) std::abort();
    path_bytes += path.size();
  }
  // The listing's room is what its paths take.
  if (tree.listed_path_bytes() != path_bytes) std::abort();
  for (const auto& [id, entry] : tree.entries()) {
    std::vector<std::pair<vfs::VfsNodeId, std::string>> out;
    tree.walk(id, out);
    if (out.size() > tree.entries().size()) std::abort();
  }
  return 0;
}
