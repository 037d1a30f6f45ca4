#include "data_recovery/vfs/ntfs_adapter.hpp"

#include <algorithm>

namespace data_recovery::vfs {

namespace {

constexpr std::uint64_t kRecordNumberMask = 0x0000'FFFF'FFFF'FFFFULL;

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

// The first name of the best rank; ties keep the order given.
const fs_ntfs::FileNameAttribute* best_name(const fs_ntfs::FileNameAttribute* chosen,
                                            const fs_ntfs::FileNameAttribute& candidate) {
  if (chosen == nullptr ||
      namespace_rank(candidate.file_namespace.kind) < namespace_rank(chosen->file_namespace.kind)) {
    return &candidate;
  }
  return chosen;
}

bool has_attribute_list(const fs_ntfs::MftRecord& record) {
  return std::any_of(record.attributes.begin(), record.attributes.end(), [](const fs_ntfs::NtfsAttribute& a) {
    return a.attribute_type == fs_ntfs::AttributeType::AttributeList;
  });
}

// The named streams of a record, each once: a stream split over several
// attributes is named by the one that starts it (lowest VCN 0), which holds its size.
std::vector<fs_ntfs::DataStreamInfo> starting_named_streams(const fs_ntfs::MftRecord& record) {
  std::vector<fs_ntfs::DataStreamInfo> out;
  for (const auto& attribute : record.attributes) {
    if (attribute.attribute_type != fs_ntfs::AttributeType::Data || !attribute.name) continue;
    if (const auto* form = std::get_if<fs_ntfs::attribute_forms::NonResident>(&attribute.form);
        form != nullptr && form->lowest_vcn != 0) {
      continue;
    }
    fs_ntfs::DataStreamInfo info;
    info.name = attribute.name;
    if (const auto* nr = std::get_if<fs_ntfs::attribute_forms::NonResident>(&attribute.form)) {
      info.size = nr->data_size;
    } else {
      info.size = std::get<fs_ntfs::attribute_forms::Resident>(attribute.form).value_length;
    }
    out.push_back(std::move(info));
  }
  return out;
}

// The record's entry without its name-derived fields (name, parent, size).
VfsEntry record_entry(std::uint64_t number, const fs_ntfs::MftRecord& record) {
  VfsEntry entry;
  entry.id = number;
  entry.kind = record.is_directory ? VfsEntryKind::Directory : VfsEntryKind::File;
  entry.status = record.in_use ? VfsEntryStatus::Allocated : VfsEntryStatus::Deleted;
  for (const auto& attribute : record.attributes) {
    if (const auto* info = std::get_if<fs_ntfs::StandardInformation>(&attribute.value)) {
      entry.created = info->created;
      entry.modified = info->modified;
      entry.changed = info->mft_modified;
      entry.accessed = info->accessed;
      break;
    }
  }
  entry.origin = origin::Ntfs{number, record.sequence_number};
  return entry;
}

// Completes an entry from its chosen name; timestamps come from the name only
// where the record had no standard information.
void name_entry(VfsEntry& entry, bool directory, const fs_ntfs::FileNameAttribute& name) {
  if (name.parent_record_number != entry.id) entry.parent = name.parent_record_number;
  entry.name = name.name;
  if (!directory) entry.size = name.real_size;
  if (!entry.created) {
    entry.created = name.created;
    entry.modified = name.modified;
    entry.changed = name.mft_modified;
    entry.accessed = name.accessed;
  }
}

// Appends the stream entries of `streams` beside `file` (a copy: it may live in
// `out`), numbering them from k.
// The id arithmetic is unsigned, so a file with more than 65535 named streams
// (which no real volume has) wraps instead of overflowing.
void append_streams(VfsEntry file, const std::vector<fs_ntfs::DataStreamInfo>& streams, std::uint64_t& k,
                    std::vector<VfsEntry>& out) {
  for (const auto& stream : streams) {
    VfsEntry named;
    named.id = file.id + k * kNtfsStreamIdStep;
    named.parent = file.parent;
    named.name = file.name + ":" + *stream.name;
    named.kind = VfsEntryKind::File;
    named.status = file.status;
    named.size = stream.size;
    named.origin = file.origin;
    out.push_back(std::move(named));
    ++k;
  }
}

}  // namespace

void NtfsEntryMapper::add(std::uint64_t number, const fs_ntfs::MftRecord& record) {
  if (record.is_extension()) {
    Extension extension;
    extension.base_sequence = static_cast<std::uint16_t>(record.base_record_reference >> 48);
    for (const auto& attribute : record.attributes) {
      if (const auto* name = std::get_if<fs_ntfs::FileNameAttribute>(&attribute.value)) {
        extension.names.push_back(*name);
      }
    }
    extension.named_streams = starting_named_streams(record);
    if (!extension.names.empty() || !extension.named_streams.empty()) {
      extensions_.emplace(record.base_record_reference & kRecordNumberMask, std::move(extension));
    }
    return;
  }

  const fs_ntfs::FileNameAttribute* chosen = nullptr;
  for (const auto& attribute : record.attributes) {
    if (const auto* name = std::get_if<fs_ntfs::FileNameAttribute>(&attribute.value)) chosen = best_name(chosen, *name);
  }
  const bool listed = has_attribute_list(record);
  if (chosen == nullptr && !listed) return;
  VfsEntry entry = record_entry(number, record);
  auto streams = starting_named_streams(record);
  if (chosen == nullptr) {
    // Its names live in extension records; the entry waits for them.
    listed_[number] =
        ListedBase{record.sequence_number, std::nullopt, 0, std::move(entry), record.is_directory, std::move(streams)};
    return;
  }
  name_entry(entry, record.is_directory, *chosen);
  const std::size_t index = entries_.size();
  entries_.push_back(entry);
  std::uint64_t k = 1;
  append_streams(entries_[index], streams, k, entries_);
  if (listed) listed_[number] = ListedBase{record.sequence_number, index, k - 1, {}, record.is_directory, {}};
}

std::vector<VfsEntry> NtfsEntryMapper::finish() {
  for (auto& [number, base] : listed_) {
    // The extensions that still belong to this base: a record reused since
    // carries another sequence number.
    std::vector<const Extension*> parts;
    const auto [first, last] = extensions_.equal_range(number);
    for (auto it = first; it != last; ++it) {
      if (it->second.base_sequence == base.sequence) parts.push_back(&it->second);
    }
    std::uint64_t k = base.named_streams + 1;
    if (!base.entry_index) {
      const fs_ntfs::FileNameAttribute* chosen = nullptr;
      for (const Extension* part : parts) {
        for (const auto& name : part->names) chosen = best_name(chosen, name);
      }
      if (chosen == nullptr) continue;  // no name anywhere: nothing to list
      name_entry(base.pending, base.directory, *chosen);
      base.entry_index = entries_.size();
      entries_.push_back(std::move(base.pending));
      append_streams(entries_[*base.entry_index], base.own_named_streams, k, entries_);
    }
    for (const Extension* part : parts) {
      const VfsEntry file = entries_[*base.entry_index];
      append_streams(file, part->named_streams, k, entries_);
    }
  }
  listed_.clear();
  extensions_.clear();
  return std::move(entries_);
}

std::vector<VfsEntry> entries_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records) {
  NtfsEntryMapper mapper;
  for (std::size_t i = 0; i < records.size(); ++i) mapper.add(i, records[i]);
  return mapper.finish();
}

VfsTree tree_from_ntfs_records(std::span<const fs_ntfs::MftRecord> records) {
  return VfsTree::build(entries_from_ntfs_records(records));
}

}  // namespace data_recovery::vfs
