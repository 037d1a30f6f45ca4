#include "data_recovery/vfs/vfs_tree.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <ranges>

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
  const char* x = a.name.data();
  const char* y = b.name.data();
  std::size_t i = 0;
  // Bytes that are equal are equal once folded too, so equal runs (the common
  // prefixes of sibling names) are passed over eight bytes at a time.
  while (i + 8 <= n && std::memcmp(x + i, y + i, 8) == 0) i += 8;
  for (; i < n; ++i) {
    if (x[i] == y[i]) continue;
    const unsigned char fx = fold(x[i]);
    const unsigned char fy = fold(y[i]);
    if (fx != fy) return fx < fy;
  }
  if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
  return a.id < b.id;
}

VfsTree VfsTree::build(std::vector<VfsEntry> entries) {
  VfsTree tree;
  // The entries in ascending id order; a stable order keeps equal ids in list
  // order, and the last of each run of equal ids is the one kept. Adapters
  // mostly produce ascending ids already, which needs no sort. The entries
  // are put in that order where they lie, and the vector becomes the map.
  const auto id_less = [&entries](std::size_t a, std::size_t b) { return entries[a].id < entries[b].id; };
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = std::is_sorted(order.begin(), order.end(), id_less);
  if (!sorted) std::stable_sort(order.begin(), order.end(), id_less);
  bool repeated = false;
  for (std::size_t k = 0; k + 1 < order.size() && !repeated; ++k) {
    repeated = entries[order[k + 1]].id == entries[order[k]].id;
  }
  if (!sorted || repeated) {
    // dest[i]: where the entry now at i goes. Kept entries fill 0..n-1 in
    // order; those replaced by a later one with the same id go after them.
    std::vector<std::size_t> dest(entries.size());
    std::size_t kept = 0;
    std::size_t dropped = entries.size();
    for (std::size_t k = order.size(); k-- > 0;) {
      const bool replaced = k + 1 < order.size() && entries[order[k + 1]].id == entries[order[k]].id;
      dest[order[k]] = replaced ? --dropped : kept++;
    }
    // kept counted down from the end: turn it round so the smallest id comes first.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (dest[i] < kept) dest[i] = kept - 1 - dest[i];
    }
    // Every position lies on one cycle of the permutation; each swap puts one
    // entry in its place for good.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      while (dest[i] != i) {
        const std::size_t to = dest[i];
        std::swap(entries[i], entries[to]);
        std::swap(dest[i], dest[to]);
      }
    }
    entries.resize(kept);
  }
  std::vector<std::size_t>().swap(order);
  // Past what a position can name, entries cannot be linked; a tree that big
  // would not fit in memory anyway.
  if (entries.size() >= std::numeric_limits<Position>::max()) entries.resize(std::numeric_limits<Position>::max() - 1);
  tree.entries_.items_ = std::move(entries);
  auto& items = tree.entries_.items_;
  const std::size_t n = items.size();

  // Classification in ascending id order: each entry's parent as a position,
  // counted per parent so that the children lists can be laid out in one block.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> parent_of(n, kNone);
  std::vector<std::size_t> roots;
  std::vector<std::size_t> orphans;
  tree.child_start_.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const VfsEntry& e = items[i];
    if (!e.parent) {
      roots.push_back(i);
      continue;
    }
    const std::size_t at = tree.entries_.index_of(*e.parent);
    if (*e.parent != e.id && at != n) {
      parent_of[i] = at;
      ++tree.child_start_[parent_of[i] + 1];
    } else {
      orphans.push_back(i);
    }
  }
  // Entries whose parents lead round a cycle hang from no root and no orphan.
  // Every entry on a cycle is filed with the orphans, as one whose parent is
  // missing: the cycle is cut there, and what hangs below it is listed below
  // it. Each entry has one parent, so following parents from any entry meets
  // at most one cycle; every entry is followed once.
  {
    constexpr std::size_t kUnseen = static_cast<std::size_t>(-1);
    std::vector<std::size_t> walk_of(n, kUnseen);
    for (std::size_t start = 0; start < n; ++start) {
      std::size_t i = start;
      while (i != kNone && walk_of[i] == kUnseen) {
        walk_of[i] = start;
        i = parent_of[i];
      }
      if (i == kNone || walk_of[i] != start) continue;  // ended at a root, an orphan or an earlier walk
      // i lies on a cycle first met by this walk: cut every link of it.
      for (std::size_t j = i; parent_of[j] != kNone;) {
        const std::size_t next = parent_of[j];
        --tree.child_start_[next + 1];
        parent_of[j] = kNone;
        orphans.push_back(j);
        j = next;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) tree.child_start_[i + 1] += tree.child_start_[i];
  tree.child_list_.resize(tree.child_start_[n]);
  {
    std::vector<Position> fill(tree.child_start_.begin(), tree.child_start_.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      if (parent_of[i] != kNone) tree.child_list_[fill[parent_of[i]]++] = static_cast<Position>(i);
    }
  }

  const auto order_less = [&items](std::size_t a, std::size_t b) { return entry_order_less(items[a], items[b]); };
  const auto ids_of = [&items](auto first, auto last) {
    std::vector<VfsNodeId> ids;
    ids.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) ids.push_back(items[*it].id);
    return ids;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const auto first = tree.child_list_.begin() + static_cast<std::ptrdiff_t>(tree.child_start_[i]);
    const auto last = tree.child_list_.begin() + static_cast<std::ptrdiff_t>(tree.child_start_[i + 1]);
    if (first == last) continue;
    std::sort(first, last, order_less);
    tree.children_.items_.emplace_back(items[i].id, ids_of(first, last));
  }
  std::sort(roots.begin(), roots.end(), order_less);
  std::sort(orphans.begin(), orphans.end(), order_less);
  tree.roots_ = ids_of(roots.begin(), roots.end());
  tree.orphans_ = ids_of(orphans.begin(), orphans.end());
  tree.detached_.assign(n, false);
  for (const std::size_t i : orphans) tree.detached_[i] = true;
  return tree;
}

const VfsEntry* VfsTree::entry(VfsNodeId id) const { return entries_.get(id); }

std::optional<std::string> VfsTree::path_for(VfsNodeId id) const {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  const auto& items = entries_.items_;
  std::size_t current = static_cast<std::size_t>(it - entries_.begin());
  std::vector<const std::string*> components;
  static const std::string kOrphans = "$ORPHANS";
  // Every parent link that build kept leads towards a root or an orphan (the
  // links of cycles are cut there), so the climb ends.
  while (true) {
    components.push_back(&items[current].name);
    if (detached_[current]) {
      components.push_back(&kOrphans);
      break;
    }
    const auto& parent = items[current].parent;
    if (!parent) break;
    current = static_cast<std::size_t>(entries_.find(*parent) - entries_.begin());
  }
  std::string path;
  for (const std::string* component : std::views::reverse(components)) {
    path += '/';
    path += *component;
  }
  return path;
}

void VfsTree::visit_subtree(std::size_t index, std::string path, const ListingVisitor& visit) const {
  // Iterative depth-first walk, so that a very deep chain cannot exhaust the
  // stack. One path buffer serves the whole walk: a child's path is its
  // parent's path, a slash and its name, and the parent's path is the prefix of
  // the buffer that the child was pushed with.
  struct Pending {
    std::size_t index;
    std::size_t parent_path_length;
  };
  const auto& items = entries_.items_;
  visit(items[index], path);
  std::vector<Pending> stack;
  const auto push_children = [&](std::size_t parent) {
    for (std::size_t k = child_start_[parent + 1]; k > child_start_[parent]; --k) {
      stack.push_back({child_list_[k - 1], path.size()});
    }
  };
  push_children(index);
  while (!stack.empty()) {
    const Pending current = stack.back();
    stack.pop_back();
    path.resize(current.parent_path_length);
    path += '/';
    path += items[current.index].name;
    visit(items[current.index], path);
    push_children(current.index);
  }
}

void VfsTree::walk(VfsNodeId id, std::vector<std::pair<VfsNodeId, std::string>>& out) const {
  // Every entry has a single parent and the links of cycles are cut, so
  // descending from any entry never comes back to it.
  const auto it = entries_.find(id);
  if (it == entries_.end()) return;
  visit_subtree(static_cast<std::size_t>(it - entries_.begin()), path_for(id).value_or(std::string()),
                [&out](const VfsEntry& e, std::string_view p) { out.emplace_back(e.id, std::string(p)); });
}

void VfsTree::for_each_listed(const ListingVisitor& visit) const {
  for (const VfsNodeId root : roots_) {
    // A root has no parent, so its path is a slash and its name.
    const auto it = entries_.find(root);
    visit_subtree(static_cast<std::size_t>(it - entries_.begin()), "/" + it->second.name, visit);
  }
  // Each orphan with everything below it, so that every entry of the tree is
  // listed exactly once.
  for (const VfsNodeId orphan : orphans_) {
    const auto it = entries_.find(orphan);
    visit_subtree(static_cast<std::size_t>(it - entries_.begin()), "/$ORPHANS/" + it->second.name, visit);
  }
}

std::size_t VfsTree::listed_path_bytes() const {
  // The listing's walk with lengths for paths: every entry is reached once,
  // from the root or orphan it hangs from.
  const auto& items = entries_.items_;
  std::size_t total = 0;
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // (position, its parent's path length)
  const auto walk_from = [&](VfsNodeId top, std::size_t prefix) {
    const auto it = entries_.find(top);
    stack.emplace_back(static_cast<std::size_t>(it - entries_.begin()), prefix);
    while (!stack.empty()) {
      const auto [index, parent_length] = stack.back();
      stack.pop_back();
      const std::size_t length = parent_length + 1 + items[index].name.size();
      total += length;
      for (std::size_t k = child_start_[index]; k < child_start_[index + 1]; ++k) {
        stack.emplace_back(child_list_[k], length);
      }
    }
  };
  for (const VfsNodeId root : roots_) walk_from(root, 0);
  for (const VfsNodeId orphan : orphans_) walk_from(orphan, std::string_view("/$ORPHANS").size());
  return total;
}

std::vector<std::pair<VfsNodeId, std::string>> VfsTree::flattened() const {
  std::vector<std::pair<VfsNodeId, std::string>> out;
  for_each_listed([&out](const VfsEntry& e, std::string_view path) { out.emplace_back(e.id, std::string(path)); });
  return out;
}

}  // namespace data_recovery::vfs
