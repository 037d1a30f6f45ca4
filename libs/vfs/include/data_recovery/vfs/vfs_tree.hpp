#pragma once
// The virtual file tree every reader maps into: flat entries that name their
// parent by identifier, linked into ordered children, roots and orphans.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace data_recovery::vfs {

using VfsNodeId = std::uint64_t;

enum class VfsEntryKind : std::uint8_t { File = 0, Directory = 1, Unknown = 2 };
enum class VfsEntryStatus : std::uint8_t { Allocated = 0, Deleted = 1, Orphan = 2 };

// The display names the listing prints.
[[nodiscard]] std::string_view kind_name(VfsEntryKind kind);
[[nodiscard]] std::string_view status_name(VfsEntryStatus status);

namespace origin {
struct Ntfs {
  std::uint64_t record_number = 0;
  std::uint16_t sequence_number = 0;
  bool operator==(const Ntfs&) const = default;
};
struct ExFat {
  std::uint64_t entry_id = 0;
  std::uint32_t first_cluster = 0;
  bool operator==(const ExFat&) const = default;
};
struct Apfs {
  std::uint64_t object_id = 0;
  bool operator==(const Apfs&) const = default;
};
}  // namespace origin

using VfsOrigin = std::variant<origin::Ntfs, origin::ExFat, origin::Apfs>;

// A time stamp as its file system stores it, or none, in eight bytes rather
// than an optional's sixteen: a whole volume's tree holds four per entry. The
// all-ones value stands for none; no reader's clock reaches it (an NTFS time
// there falls in the year 60056, exFAT's packed stamps never fill 64 bits), so
// a damaged record's all-ones time reads as no time at all.
class OptionalTime {
 public:
  constexpr OptionalTime() = default;
  constexpr OptionalTime(std::nullopt_t) {}  // NOLINT(google-explicit-constructor): reads as an optional
  constexpr OptionalTime(std::uint64_t value) : value_(value) {}     // NOLINT(google-explicit-constructor)
  constexpr OptionalTime(const std::optional<std::uint64_t>& value)  // NOLINT(google-explicit-constructor)
      : value_(value.value_or(kNone)) {}

  [[nodiscard]] constexpr bool has_value() const { return value_ != kNone; }
  constexpr explicit operator bool() const { return has_value(); }
  // The time; only meaningful when has_value().
  [[nodiscard]] constexpr std::uint64_t operator*() const { return value_; }
  [[nodiscard]] constexpr std::uint64_t value_or(std::uint64_t fallback) const {
    return has_value() ? value_ : fallback;
  }
  [[nodiscard]] constexpr std::optional<std::uint64_t> optional() const {
    return has_value() ? std::optional<std::uint64_t>(value_) : std::nullopt;
  }
  friend constexpr bool operator==(const OptionalTime&, const OptionalTime&) = default;

 private:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t value_ = kNone;
};

struct VfsEntry {
  VfsNodeId id = 0;
  std::optional<VfsNodeId> parent;
  std::string name;  // one path component, UTF-8; may be empty or hold "/"
  std::optional<std::uint64_t> size;
  OptionalTime created;
  OptionalTime modified;
  OptionalTime changed;
  OptionalTime accessed;
  VfsOrigin origin;
  // Last, where they fill the origin's padding: a whole volume holds millions of entries.
  VfsEntryKind kind = VfsEntryKind::Unknown;
  VfsEntryStatus status = VfsEntryStatus::Allocated;
  bool operator==(const VfsEntry&) const = default;
};

// An ordered map held as one vector of (key, value) pairs sorted by key: a tree
// is built once and then only read, so lookups by binary search over one block
// replace a heap node per entry. Iterates in ascending key order.
template <typename Key, typename Value>
class SortedMap {
 public:
  using value_type = std::pair<Key, Value>;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  [[nodiscard]] const_iterator begin() const { return items_.begin(); }
  [[nodiscard]] const_iterator end() const { return items_.end(); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] const_iterator find(const Key& key) const {
    const auto it = std::lower_bound(items_.begin(), items_.end(), key,
                                     [](const value_type& item, const Key& k) { return item.first < k; });
    return it != items_.end() && it->first == key ? it : items_.end();
  }
  [[nodiscard]] bool contains(const Key& key) const { return find(key) != end(); }
  // The value under `key`, or nothing.
  [[nodiscard]] const Value* get(const Key& key) const {
    const auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }

 private:
  friend class VfsTree;
  std::vector<value_type> items_;
};

// The tree's entries, one per id, held as one vector sorted by id in which
// each entry is its own key: the entries a reader produced are moved in
// whole, never copied beside a second block. Iterates in ascending id order
// as (id, entry) pairs.
class EntryMap {
 public:
  class const_iterator {
   public:
    using value_type = std::pair<VfsNodeId, const VfsEntry&>;
    using difference_type = std::ptrdiff_t;
    // What -> points at: the pair lives as long as the expression.
    struct Arrow {
      value_type pair;
      const value_type* operator->() const { return &pair; }
    };
    const_iterator() = default;
    explicit const_iterator(std::vector<VfsEntry>::const_iterator it) : it_(it) {}
    value_type operator*() const { return {it_->id, *it_}; }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++it_;
      return before;
    }
    bool operator==(const const_iterator&) const = default;
    difference_type operator-(const const_iterator& other) const { return it_ - other.it_; }

   private:
    std::vector<VfsEntry>::const_iterator it_;
  };

  [[nodiscard]] const_iterator begin() const { return const_iterator(items_.begin()); }
  [[nodiscard]] const_iterator end() const { return const_iterator(items_.end()); }
  [[nodiscard]] std::size_t size() const { return items_.size(); }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] const_iterator find(VfsNodeId id) const {
    return const_iterator(items_.begin() + static_cast<std::ptrdiff_t>(index_of(id)));
  }
  [[nodiscard]] bool contains(VfsNodeId id) const { return index_of(id) != items_.size(); }
  // The entry with `id`, or nothing.
  [[nodiscard]] const VfsEntry* get(VfsNodeId id) const {
    const std::size_t i = index_of(id);
    return i == items_.size() ? nullptr : &items_[i];
  }

 private:
  friend class VfsTree;
  // The position of `id`, or size() when it is not there.
  [[nodiscard]] std::size_t index_of(VfsNodeId id) const {
    const auto it =
        std::lower_bound(items_.begin(), items_.end(), id, [](const VfsEntry& e, VfsNodeId key) { return e.id < key; });
    return it != items_.end() && it->id == id ? static_cast<std::size_t>(it - items_.begin()) : items_.size();
  }
  std::vector<VfsEntry> items_;
};

class VfsTree {
 public:
  // Links the entries by parent id; a later entry with the same id replaces an
  // earlier one. An entry whose parent is missing, is itself, or leads round a
  // parent cycle is an orphan. Never fails.
  [[nodiscard]] static VfsTree build(std::vector<VfsEntry> entries);

  // The entry with `id`, or nothing.
  [[nodiscard]] const VfsEntry* entry(VfsNodeId id) const;
  // The absolute path of `id`, or nothing for an unknown id. An orphan's path
  // is "/$ORPHANS/" and its name, those below it continue from there.
  [[nodiscard]] std::optional<std::string> path_for(VfsNodeId id) const;
  // Appends (id, path) for `id` and its subtree, depth first, parents first.
  void walk(VfsNodeId id, std::vector<std::pair<VfsNodeId, std::string>>& out) const;
  // The whole tree in listing order: each root's subtree, then each orphan's;
  // every entry appears exactly once.
  [[nodiscard]] std::vector<std::pair<VfsNodeId, std::string>> flattened() const;
  // Calls `visit` with each entry of flattened() and its path, in the same order,
  // without gathering the list; the path is valid only during the call.
  using ListingVisitor = std::function<void(const VfsEntry& entry, std::string_view path)>;
  void for_each_listed(const ListingVisitor& visit) const;
  // The summed length of the paths for_each_listed gives, found without
  // building them: each entry's is its parent's, a slash and its name. A
  // listing can be given its room once from it: a deep chain's paths hold the
  // chain again and again, so its listing grows with the square of the depth.
  [[nodiscard]] std::size_t listed_path_bytes() const;

  [[nodiscard]] const std::vector<VfsNodeId>& roots() const { return roots_; }
  [[nodiscard]] const std::vector<VfsNodeId>& orphans() const { return orphans_; }
  [[nodiscard]] const EntryMap& entries() const { return entries_; }
  [[nodiscard]] const SortedMap<VfsNodeId, std::vector<VfsNodeId>>& children() const { return children_; }

 private:
  // Visits the entry at position `index` of entries_, whose path is `path`, and
  // then its subtree depth first, each entry before its descendants.
  void visit_subtree(std::size_t index, std::string path, const ListingVisitor& visit) const;

  std::vector<VfsNodeId> roots_;
  std::vector<VfsNodeId> orphans_;
  EntryMap entries_;
  SortedMap<VfsNodeId, std::vector<VfsNodeId>> children_;
  // The children lists again, as positions in entries_: the children of the
  // entry at position i are child_list_[child_start_[i] .. child_start_[i + 1]).
  // Positions take 32 bits: more entries than that would need half a TiB.
  using Position = std::uint32_t;
  std::vector<Position> child_start_;
  std::vector<Position> child_list_;
  // True at the positions in entries_ of the orphans: their paths begin at
  // "$ORPHANS", whatever their parent field holds.
  std::vector<bool> detached_;
};

// True when entry a sorts before entry b: names compared with ASCII letters
// lower-cased and bytes as unsigned, then the smaller id.
[[nodiscard]] bool entry_order_less(const VfsEntry& a, const VfsEntry& b);

}  // namespace data_recovery::vfs
