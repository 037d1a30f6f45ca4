// VfsTree::build over arbitrary entries: ids, parents and names taken from the
// input; every listed path must agree with path_for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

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
    e.name.assign(1, static_cast<char>(*view.u8(at + 2) % 4 + 'a'));
    e.kind = static_cast<vfs::VfsEntryKind>(*view.u8(at + 3) % 3);
    entries.push_back(e);
  }
  const auto tree = vfs::VfsTree::build(std::move(entries));
  for (const auto& [id, path] : tree.flattened()) {
    if (tree.path_for(id) != path) std::abort();
  }
  return 0;
}
