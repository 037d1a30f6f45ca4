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

// The size of the record's unnamed $DATA stream, as the attribute that starts
// it (lowest VCN 0) holds it: the real size of a non-resident stream, the
// value's length of a resident one; nothing when the record holds no such attribute.
std::optional<std::uint64_t> unnamed_data_size(const fs_ntfs::MftRecord& record) {
  for (const auto& attribute : record.attributes) {
    if (attribute.attribute_type != fs_ntfs::AttributeType::Data || attribute.name) continue;
    if (const auto* nr = std::get_if<fs_ntfs::attribute_forms::NonResident>(&attribute.form)) {
      if (nr->lowest_vcn == 0) return nr->data_size;
      continue;
    }
    return std::get<fs_ntfs::attribute_forms::Resident>(attribute.form).value_length;
  }
  return std::nullopt;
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
// where the record had no standard information. A file's size is that of its
// unnamed $DATA stream, `data_size`; the size the name records (which drivers
// do not keep current) stands in only where the stream was not found.
void name_entry(VfsEntry& entry, bool directory, const fs_ntfs::FileNameAttribute& name,
                std::optional<std::uint64_t> data_size) {
  if (name.parent_record_number != entry.id) entry.parent = name.parent_record_number;
  entry.name = name.name;
  if (!directory) entry.size = data_size.value_or(name.real_size);
  if (!entry.created) {
    entry.created = name.created;
    entry.modified = name.modified;
    entry.changed = name.mft_modified;
    entry.accessed = name.accessed;
  }
}

// Appends the stream entries of the named `streams` beside the entry at
// `index` of `out`, numbering them from k. What they take from the file is
// copied first, as appending may move it.
// The id arithmetic is unsigned, so a file with more than 65535 named streams
// (which no real volume has) wraps instead of overflowing.
void append_streams(std::size_t index, const std::vector<fs_ntfs::DataStreamInfo>& streams, std::uint64_t& k,
                    std::vector<VfsEntry>& out) {
  if (streams.empty()) return;
  const VfsNodeId id = out[index].id;
  const std::optional<VfsNodeId> parent = out[index].parent;
  const std::string name = out[index].name;
  const VfsEntryStatus status = out[index].status;
  const VfsOrigin origin = out[index].origin;
  for (const auto& stream : streams) {
    VfsEntry named;
    named.id = id + k * kNtfsStreamIdStep;
    named.parent = parent;
    named.name = name + ":" + stream.name.value_or("");
    named.kind = VfsEntryKind::File;
    named.status = status;
    named.size = stream.size;
    named.origin = origin;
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
    extension.data_size = unnamed_data_size(record);
    if (!extension.names.empty() || !extension.named_streams.empty() || extension.data_size) {
      extensions_.emplace(record.base_record_reference & kRecordNumberMask, std::move(extension));
    }
    return;
  }
  note_record(number, record);

  const fs_ntfs::FileNameAttribute* chosen = nullptr;
  for (const auto& attribute : record.attributes) {
    if (const auto* name = std::get_if<fs_ntfs::FileNameAttribute>(&attribute.value)) chosen = best_name(chosen, *name);
  }
  const bool listed = has_attribute_list(record);
  if (chosen == nullptr && !listed) return;
  VfsEntry entry = record_entry(number, record);
  auto streams = starting_named_streams(record);
  const auto data_size = unnamed_data_size(record);
  ListedBase base{record.sequence_number, std::nullopt, 0, {}, record.is_directory, {}, data_size};
  if (chosen == nullptr) {
    // Its names live in extension records; the entry waits for them.
    base.pending = std::move(entry);
    base.own_named_streams = std::move(streams);
    listed_[number] = std::move(base);
    return;
  }
  name_entry(entry, record.is_directory, *chosen, data_size);
  const std::size_t index = entries_.size();
  if (!record.in_use) parent_checks_.push_back({index, chosen->parent_sequence_number});
  entries_.push_back(entry);
  std::uint64_t k = 1;
  append_streams(index, streams, k, entries_);
  if (listed) {
    base.entry_index = index;
    base.named_streams = k - 1;
    listed_[number] = std::move(base);
  }
}

void NtfsEntryMapper::note_record(std::uint64_t number, const fs_ntfs::MftRecord& record) {
  // Record numbers are 48 bits, positions in an MFT far fewer: one held by a
  // source is at most its size over the record size. Beyond 2^32 a record's
  // state is not kept, and names pointing at it are not checked.
  if (number >= kMaxNotedRecord) return;
  if (number >= records_.size()) records_.resize(static_cast<std::size_t>(number) + 1);
  records_[number] = RecordState{record.sequence_number, true, record.in_use};
}

bool NtfsEntryMapper::parent_reused(std::uint64_t parent, std::uint16_t expected_sequence) const {
  if (parent >= records_.size() || !records_[parent].seen) return false;
  const RecordState& state = records_[parent];
  // A record's sequence number goes up when it is freed, so a deleted
  // directory carries its files' number or the one after it; a directory in
  // use carries their number only while it is the same directory.
  if (state.sequence == expected_sequence) return false;
  const bool freed_since = !state.in_use && static_cast<std::uint16_t>(expected_sequence + 1) == state.sequence;
  return !freed_since;
}

std::vector<const NtfsEntryMapper::Extension*> NtfsEntryMapper::extensions_of(std::uint64_t number,
                                                                              std::uint16_t sequence) const {
  // The extensions that still belong to this base: a record reused since
  // carries another sequence number.
  std::vector<const Extension*> parts;
  for (auto it = extensions_.lower_bound(number); it != extensions_.end() && it->first == number; ++it) {
    if (it->second.base_sequence == sequence) parts.push_back(&it->second);
  }
  return parts;
}

void NtfsEntryMapper::join_base(ListedBase& base, const std::vector<const Extension*>& parts) {
  // The unnamed stream starts in one of the extensions when the base holds none of it.
  std::optional<std::uint64_t> data_size = base.own_data_size;
  for (const Extension* part : parts) {
    if (!data_size && part->data_size) data_size = part->data_size;
  }
  std::uint64_t k = base.named_streams + 1;
  std::size_t index = 0;
  if (base.entry_index) {
    index = *base.entry_index;
    if (data_size && !base.own_data_size && !base.directory) entries_[index].size = data_size;
  } else {
    const fs_ntfs::FileNameAttribute* chosen = nullptr;
    for (const Extension* part : parts) {
      for (const auto& name : part->names) chosen = best_name(chosen, name);
    }
    if (chosen == nullptr) return;  // no name anywhere: nothing to list
    name_entry(base.pending, base.directory, *chosen, data_size);
    index = entries_.size();
    if (base.pending.status == VfsEntryStatus::Deleted)
      parent_checks_.push_back({index, chosen->parent_sequence_number});
    entries_.push_back(std::move(base.pending));
    append_streams(index, base.own_named_streams, k, entries_);
  }
  for (const Extension* part : parts) append_streams(index, part->named_streams, k, entries_);
}

void NtfsEntryMapper::join_extensions() {
  for (auto& listed : listed_) join_base(listed.second, extensions_of(listed.first, listed.second.sequence));
}

void NtfsEntryMapper::detach_reused_parents() {
  // A deleted name whose parent record now holds another file is an orphan:
  // it and its stream entries name themselves as parent, which files them
  // with the tree's orphans rather than below the record's new occupant.
  std::vector<std::uint64_t> orphaned;
  for (const ParentCheck& check : parent_checks_) {
    const VfsEntry& entry = entries_[check.entry_index];
    if (entry.parent && parent_reused(*entry.parent, check.parent_sequence)) orphaned.push_back(entry.id);
  }
  if (orphaned.empty()) return;
  std::sort(orphaned.begin(), orphaned.end());
  for (VfsEntry& entry : entries_) {
    const auto* native = std::get_if<origin::Ntfs>(&entry.origin);
    if (native != nullptr && std::binary_search(orphaned.begin(), orphaned.end(), native->record_number)) {
      entry.parent = entry.id;
    }
  }
}

std::vector<VfsEntry> NtfsEntryMapper::finish() {
  join_extensions();
  detach_reused_parents();
  listed_.clear();
  extensions_.clear();
  // The memory is given back too: the tree is built next.
  std::vector<ParentCheck>().swap(parent_checks_);
  std::vector<RecordState>().swap(records_);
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
