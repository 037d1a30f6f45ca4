#pragma once
// The virtual file tree every reader maps into: flat entries that name their
// parent by identifier, linked into ordered children, roots and orphans.

#include <cstdint>
#include <map>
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

struct VfsEntry {
  VfsNodeId id = 0;
  std::optional<VfsNodeId> parent;
  std::string name;  // one path component, UTF-8; may be empty or hold "/"
  VfsEntryKind kind = VfsEntryKind::Unknown;
  VfsEntryStatus status = VfsEntryStatus::Allocated;
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> created;
  std::optional<std::uint64_t> modified;
  std::optional<std::uint64_t> changed;
  std::optional<std::uint64_t> accessed;
  VfsOrigin origin;
  bool operator==(const VfsEntry&) const = default;
};

class VfsTree {
 public:
  // Links the entries by parent id; a later entry with the same id replaces an
  // earlier one. Never fails.
  [[nodiscard]] static VfsTree build(std::vector<VfsEntry> entries);

  // The entry with `id`, or nothing.
  [[nodiscard]] const VfsEntry* entry(VfsNodeId id) const;
  // The absolute path of `id`, or nothing for an unknown id or a parent cycle.
  [[nodiscard]] std::optional<std::string> path_for(VfsNodeId id) const;
  // Appends (id, path) for `id` and its subtree, depth first, parents first.
  void walk(VfsNodeId id, std::vector<std::pair<VfsNodeId, std::string>>& out) const;
  // The whole tree in listing order: each root's subtree, then the orphans alone.
  [[nodiscard]] std::vector<std::pair<VfsNodeId, std::string>> flattened() const;

  [[nodiscard]] const std::vector<VfsNodeId>& roots() const { return roots_; }
  [[nodiscard]] const std::vector<VfsNodeId>& orphans() const { return orphans_; }
  [[nodiscard]] const std::map<VfsNodeId, VfsEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::map<VfsNodeId, std::vector<VfsNodeId>>& children() const { return children_; }

 private:
  std::vector<VfsNodeId> roots_;
  std::vector<VfsNodeId> orphans_;
  std::map<VfsNodeId, VfsEntry> entries_;
  std::map<VfsNodeId, std::vector<VfsNodeId>> children_;
};

// True when entry a sorts before entry b: names compared with ASCII letters
// lower-cased and bytes as unsigned, then the smaller id.
[[nodiscard]] bool entry_order_less(const VfsEntry& a, const VfsEntry& b);

}  // namespace data_recovery::vfs
