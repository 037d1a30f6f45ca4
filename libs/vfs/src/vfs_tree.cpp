#include "data_recovery/vfs/vfs_tree.hpp"

#include <algorithm>
#include <set>

namespace data_recovery::vfs {

std::string_view kind_name(VfsEntryKind kind) {
  switch (kind) {
    case VfsEntryKind::File:
      return "File";
    case VfsEntryKind::Directory:
      return "Directory";
    case VfsEntryKind::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view status_name(VfsEntryStatus status) {
  switch (status) {
    case VfsEntryStatus::Allocated:
      return "Allocated";
    case VfsEntryStatus::Deleted:
      return "Deleted";
    case VfsEntryStatus::Orphan:
      return "Orphan";
  }
  return "Orphan";
}

namespace {
unsigned char fold(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}
}  // namespace

bool entry_order_less(const VfsEntry& a, const VfsEntry& b) {
  const std::size_t n = std::min(a.name.size(), b.name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(a.name[i]);
    const unsigned char y = fold(b.name[i]);
    if (x != y) return x < y;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.id < b.id;
}

VfsTree VfsTree::build(std::vector<VfsEntry> entries) {
  VfsTree tree;
  for (auto& e : entries) {
    const VfsNodeId id = e.id;
    tree.entries_.insert_or_assign(id, std::move(e));
  }
  // Lists are gathered and sorted as pointers to their entries, which the map
  // keeps in place, so that no comparison has to look an id up again.
  using Group = std::vector<const VfsEntry*>;
  Group roots;
  Group orphans;
  std::map<VfsNodeId, Group> children;
  for (const auto& [id, e] : tree.entries_) {
    if (!e.parent) {
      roots.push_back(&e);
    } else if (*e.parent != id && tree.entries_.contains(*e.parent)) {
      children[*e.parent].push_back(&e);
    } else {
      orphans.push_back(&e);
    }
  }
  const auto sorted_ids = [](Group& group) {
    std::sort(group.begin(), group.end(),
              [](const VfsEntry* a, const VfsEntry* b) { return entry_order_less(*a, *b); });
    std::vector<VfsNodeId> ids;
    ids.reserve(group.size());
    for (const VfsEntry* e : group) ids.push_back(e->id);
    return ids;
  };
  for (auto& [parent, group] : children) tree.children_.emplace_hint(tree.children_.end(), parent, sorted_ids(group));
  tree.roots_ = sorted_ids(roots);
  tree.orphans_ = sorted_ids(orphans);
  return tree;
}

const VfsEntry* VfsTree::entry(VfsNodeId id) const {
  const auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : &it->second;
}

std::optional<std::string> VfsTree::path_for(VfsNodeId id) const {
  const VfsEntry* current = entry(id);
  if (current == nullptr) return std::nullopt;
  std::vector<const std::string*> components;
  std::set<VfsNodeId> visited;
  static const std::string kOrphans = "$ORPHANS";
  while (true) {
    // A parent chain that comes back to an entry already seen is a cycle: no path.
    if (!visited.insert(current->id).second) return std::nullopt;
    components.push_back(&current->name);
    if (!current->parent) break;
    const VfsEntry* parent = entry(*current->parent);
    if (parent == nullptr) {
      components.push_back(&kOrphans);
      break;
    }
    current = parent;
  }
  std::string path;
  for (auto it = components.rbegin(); it != components.rend(); ++it) {
    path += '/';
    path += **it;
  }
  return path;
}

void VfsTree::walk(VfsNodeId id, std::vector<std::pair<VfsNodeId, std::string>>& out) const {
  // Iterative depth-first walk, so that a very deep chain cannot exhaust the
  // stack. A child's path is its parent's path, a slash and its name, which is
  // what path_for gives it.
  struct Pending {
    VfsNodeId id;
    std::optional<std::string> path;
  };
  std::vector<Pending> stack;
  stack.push_back({id, path_for(id)});
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    // An entry without a path lies on a parent cycle or below one, and so does
    // everything below it: nothing there is listed, and not descending keeps a
    // walk started on a cycle from going round it forever.
    if (!current.path) continue;
    out.emplace_back(current.id, *current.path);
    if (const auto it = children_.find(current.id); it != children_.end()) {
      for (auto child = it->second.rbegin(); child != it->second.rend(); ++child) {
        stack.push_back({*child, *current.path + "/" + entries_.at(*child).name});
      }
    }
  }
}

std::vector<std::pair<VfsNodeId, std::string>> VfsTree::flattened() const {
  std::vector<std::pair<VfsNodeId, std::string>> out;
  for (const VfsNodeId root : roots_) walk(root, out);
  for (const VfsNodeId orphan : orphans_) {
    if (auto path = path_for(orphan)) out.emplace_back(orphan, std::move(*path));
  }
  return out;
}

}  // namespace data_recovery::vfs
