#include "data_recovery/vfs/ntfs_adapter.hpp"

#include <algorithm>

namespace data_recovery::vfs {

namespace {

// A long name wins over a POSIX name, which wins over a short DOS name.
int namespace_rank(fs_ntfs::FileNamespaceKind kind) {
  switch (kind) {
    case fs_ntfs::FileNamespaceKind::Win32:
    case fs_ntfs::FileNamespaceKind::Win32AndDos:
      return 0;
    case fs_ntfs::FileNamespaceKind::Posix:
      return 1;
    case fs_ntfs::FileNamespaceKind::Dos:
      return 2;
    case fs_ntfs::FileNamespaceKind::Unknown:
      return 3;
  }
  return 3;
}

}  // namespace

void append_ntfs_record_entries(const fs_ntfs::MftRecord& record, std::vector<VfsEntry>& out) {
  // The first name of the best rank; ties keep attribute order.
  const fs_ntfs::FileNameAttribute* chosen = nullptr;
  const fs_ntfs::StandardInformation* info = nullptr;
  for (const auto& attribute : record.attributes) {
    if (const auto* name = std::get_if<fs_ntfs::FileNameAttribute>(&attribute.value)) {
      if (chosen == nullptr ||
          namespace_rank(name->file_namespace.kind) < namespace_rank(chosen->file_namespace.kind)) {
        chosen = name;
      }
    } else if (const auto* si = std::get_if<fs_ntfs::StandardInformation>(&attribute.value)) {
      if (info == nullptr) info = si;
    }
  }
  if (chosen == nullptr) return;

  const std::uint64_t record_number = record.record_number;
  const origin::Ntfs native{record_number, record.sequence_number};
  VfsEntry entry;
  entry.id = record_number;
  if (chosen->parent_record_number != record_number) entry.parent = chosen->parent_record_number;
  entry.name = chosen->name;
  entry.kind = record.is_directory ? VfsEntryKind::Directory : VfsEntryKind::File;
  entry.status = record.in_use ? VfsEntryStatus::Allocated : VfsEntryStatus::Deleted;
  if (!record.is_directory) entry.size = chosen->real_size;
  if (info != nullptr) {
    entry.created = info->created;
    entry.modified = info->modified;
    entry.changed = info->mft_modified;
    entry.accessed = info->accessed;
  } else {
    entry.created = chosen->created;
    entry.modified = chosen->modified;
    entry.changed = chosen->mft_modified;
    entry.accessed = chosen->accessed;
  }
  entry.origin = native;
  out.push_back(entry);

  // Named streams sit beside their file. k counts named streams only; the id
  // arithmetic is unsigned, so a record with more than 65535 named streams
  // (which no real volume has) wraps instead of overflowing.
  std::uint64_t k = 1;
  for (const auto& stream : fs_ntfs::list_data_streams(record)) {
    if (!stream.name) continue;
    VfsEntry named;
    named.id = record_number + k * kNtfsStreamIdStep;
    named.parent = entry.parent;
    named.name = entry.name + ":" + *stream.name;
    named.kind = VfsEntryKind::File;
    named.status = entry.status;
    named.size = stream.size;
    named.origin = native;
    out.push_back(std::move(named));
    ++k;
  }
}

std::vector<VfsEntry> entries_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records) {
  std::vector<VfsEntry> out;
  for (const auto& record : records) append_ntfs_record_entries(record, out);
  return out;
}

VfsTree tree_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records) {
  return VfsTree::build(entries_from_ntfs_records(records));
}

}  // namespace data_recovery::vfs
