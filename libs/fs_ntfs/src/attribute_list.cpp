#include "data_recovery/fs_ntfs/attribute_list.hpp"

#include <algorithm>
#include <limits>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"

namespace data_recovery::fs_ntfs {

namespace {

constexpr std::size_t kEntryHeaderSize = 0x1A;
// An attribute list names every attribute of one file; Windows keeps it under
// 256 KiB. A longer one is damage, refused before anything is allocated.
constexpr std::uint64_t kMaxAttributeListSize = std::uint64_t{256} << 10;

template <typename T>
std::unexpected<NtfsError> fail(T kind) {
  return std::unexpected(NtfsError{std::move(kind)});
}

bool is_unnamed_data(const NtfsAttribute& a) { return a.attribute_type == AttributeType::Data && !a.name; }

std::uint64_t lowest_vcn_of(const NtfsAttribute& a) {
  const auto* form = std::get_if<attribute_forms::NonResident>(&a.form);
  return form == nullptr ? 0 : form->lowest_vcn;
}

// One attribute of the stream, from whichever record holds it.
struct Extent {
  std::uint64_t lowest_vcn = 0;
  const NtfsAttribute* attribute = nullptr;
};

// The unnamed $DATA extents that the attribute list `list` of the base record
// `record` (at position `number`) names, found in the record itself or in its
// extension records; those records are kept in `others` while the extents
// point into them. Why the extent at VCN 0 could not be found goes to
// `first_extent_error`.
void collect_listed_extents(const std::vector<AttributeListEntry>& list, const MftRecord& record, std::uint64_t number,
                            const MftRecordLookup& lookup, std::vector<MftRecord>& others, std::vector<Extent>& extents,
                            std::optional<NtfsError>& first_extent_error) {
  const std::uint64_t base_reference =
      (std::uint64_t{record.sequence_number} << 48) | (number & 0x0000'FFFF'FFFF'FFFFULL);
  // Reserved first, so that the records do not move while extents point into them.
  others.reserve(list.size());
  for (const AttributeListEntry& entry : list) {
    if (entry.type_code != 0x80 || entry.name) continue;
    const auto matches = [&entry](const NtfsAttribute& a) {
      return is_unnamed_data(a) && a.attribute_id == entry.attribute_id && lowest_vcn_of(a) == entry.lowest_vcn;
    };
    const MftRecord* holder = &record;
    if (entry.record_number() != (number & 0x0000'FFFF'FFFF'FFFFULL)) {
      auto other = lookup(entry.record_number());
      if (!other) {
        if (entry.lowest_vcn == 0) first_extent_error = other.error();
        continue;
      }
      // An extension record reused by another file no longer holds this one's runs.
      if (other->base_record_reference != base_reference) continue;
      others.push_back(std::move(*other));
      holder = &others.back();
    }
    const auto it = std::find_if(holder->attributes.begin(), holder->attributes.end(), matches);
    if (it != holder->attributes.end()) extents.push_back({entry.lowest_vcn, &*it});
  }
}

// Places the runs of the extents, in VCN order, into `stream`: a gap between
// extents is a missing stretch, an extent overlapping one already placed is
// skipped as damage.
std::expected<void, NtfsError> place_runs(const std::vector<Extent>& extents, DataStream& stream) {
  std::uint64_t next = 0;
  for (const Extent& extent : extents) {
    const auto* runs = std::get_if<attribute_values::DataRuns>(&extent.attribute->value);
    if (runs == nullptr || extent.lowest_vcn < next) continue;  // overlapping a stretch already placed: damage
    if (extent.lowest_vcn > next) {
      const std::uint64_t gap = extent.lowest_vcn - next;
      stream.runs.push_back({std::nullopt, next, gap});
      stream.missing.push_back({next, gap});
      next = extent.lowest_vcn;
    }
    for (const DataRun& run : runs->runs) {
      const auto vcn = core::checked_add(extent.lowest_vcn, run.vcn);
      if (!vcn) return fail(ntfs_errors::OffsetOverflow{});
      const auto end = core::checked_add(*vcn, run.length);
      if (!end) return fail(ntfs_errors::OffsetOverflow{});
      stream.runs.push_back({run.lcn, *vcn, run.length});
      next = *end;
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<AttributeListEntry>, NtfsError> parse_attribute_list(std::span<const std::uint8_t> bytes) {
  const core::ByteView view(bytes);
  std::vector<AttributeListEntry> out;
  // Every entry is at least kEntryHeaderSize bytes, so the walk ends within
  // size / 26 steps.
  for (std::size_t at = 0; at < bytes.size();) {
    const auto length_field = view.fixed<6>(at);
    if (!length_field) return fail(ntfs_errors::InvalidAttributeListEntry{at});
    const std::uint16_t length = length_field->u16<4>();
    if (length == 0) break;
    const auto head = view.fixed<kEntryHeaderSize>(at);
    const auto entry = view.sub(at, length);
    if (length < kEntryHeaderSize || !head || !entry) return fail(ntfs_errors::InvalidAttributeListEntry{at});
    AttributeListEntry e;
    e.type_code = head->u32<0x00>();
    e.lowest_vcn = head->u64<0x08>();
    e.reference = head->u64<0x10>();
    e.attribute_id = head->u16<0x18>();
    const std::size_t name_units = head->u8<0x06>();
    if (name_units != 0) {
      if (const auto name = entry->sub(head->u8<0x07>(), 2 * name_units)) {
        // As with attribute names, an undecodable name leaves the entry unnamed.
        if (auto text = decode_utf16le(name->bytes())) e.name = std::move(*text);
      }
    }
    out.push_back(std::move(e));
    at += length;
  }
  return out;
}

std::expected<std::optional<std::vector<AttributeListEntry>>, NtfsError> read_attribute_list(
    const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset, const MftRecord& record) {
  const auto it = std::find_if(record.attributes.begin(), record.attributes.end(),
                               [](const NtfsAttribute& a) { return a.attribute_type == AttributeType::AttributeList; });
  if (it == record.attributes.end()) return std::optional<std::vector<AttributeListEntry>>{};
  if (const auto* value = std::get_if<attribute_values::Resident>(&it->value)) {
    auto entries = parse_attribute_list(value->bytes);
    if (!entries) return std::unexpected(entries.error());
    return std::optional(std::move(*entries));
  }
  const auto* form = std::get_if<attribute_forms::NonResident>(&it->form);
  if (form == nullptr) return std::optional(std::vector<AttributeListEntry>{});
  // The record parser keeps run lists of $DATA only; the list's own runs are
  // decoded here from the record bytes. The attribute lies inside the record
  // and its mapping pairs offset inside the attribute, or parse had refused it.
  const auto attr = core::ByteView(record.bytes).sub(it->offset, it->length);
  if (!attr) return fail(ntfs_errors::InvalidAttribute{it->offset, record.bytes.size()});
  const auto pairs = attr->from(form->mapping_pairs_offset);
  if (!pairs) return fail(ntfs_errors::InvalidAttribute{it->offset, record.bytes.size()});
  const auto runs = parse_data_runs(pairs->bytes(), it->offset + form->mapping_pairs_offset);
  if (!runs) return std::unexpected(runs.error());
  if (form->data_size > kMaxAttributeListSize || form->data_size > source.size()) {
    return fail(ntfs_errors::DataBeyondSource{form->data_size, source.size()});
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(form->data_size), 0);
  const std::uint64_t cluster = boot.cluster_size();
  std::size_t done = 0;
  for (const DataRun& run : *runs) {
    if (done == bytes.size()) break;
    const auto run_bytes = core::checked_mul(run.length, cluster);
    if (!run_bytes) return fail(ntfs_errors::OffsetOverflow{});
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(*run_bytes, bytes.size() - done));
    if (n == 0) continue;
    if (run.lcn) {
      if (*run.lcn < 0) return fail(ntfs_errors::InvalidDataRun{0});
      const auto offset = core::checked_mul_add(static_cast<std::uint64_t>(*run.lcn), cluster, volume_offset);
      if (!offset) return fail(ntfs_errors::OffsetOverflow{});
      const auto read = source.read_at(*offset, std::span(bytes).subspan(done, n));
      if (!read) return fail(ntfs_errors::Read{read.error()});
      if (read->bytes_read < n) return fail(ntfs_errors::MftRecordUnreadable{read->bytes_read, n});
    }
    done += n;
  }
  // A list whose runs end early keeps zeros there, which end the walk.
  auto entries = parse_attribute_list(std::span(bytes).first(done));
  if (!entries) return std::unexpected(entries.error());
  return std::optional(std::move(*entries));
}

std::expected<DataStream, NtfsError> gather_unnamed_data(const core::BlockSource& source, const NtfsBootSector& boot,
                                                         std::uint64_t volume_offset, const MftRecord& record,
                                                         std::uint64_t number, const MftRecordLookup& lookup) {
  if (record.is_extension()) {
    return fail(ntfs_errors::ExtensionRecord{number, record.base_record_reference & 0x0000'FFFF'FFFF'FFFFULL});
  }
  std::vector<MftRecord> others;  // extension records, kept while the extents point into them
  std::vector<Extent> extents;
  std::optional<NtfsError> first_extent_error;  // why the extent at VCN 0 could not be found

  const auto list = read_attribute_list(source, boot, volume_offset, record);
  const std::vector<AttributeListEntry>* entries = nullptr;
  if (list) {
    if (const auto& maybe = *list) entries = &*maybe;
  }
  const bool listed = entries != nullptr;
  if (listed) collect_listed_extents(*entries, record, number, lookup, others, extents, first_extent_error);
  if (listed && extents.empty() && first_extent_error) return std::unexpected(*first_extent_error);
  if (!listed || extents.empty()) {
    // Without a usable list the record's own unnamed $DATA attributes are all there is.
    extents.clear();
    for (const NtfsAttribute& a : record.attributes) {
      if (is_unnamed_data(a)) extents.push_back({lowest_vcn_of(a), &a});
    }
  }

  DataStream stream;
  if (extents.empty()) {
    if (first_extent_error) return std::unexpected(*first_extent_error);
    return stream;  // no unnamed stream at all
  }
  std::stable_sort(extents.begin(), extents.end(),
                   [](const Extent& a, const Extent& b) { return a.lowest_vcn < b.lowest_vcn; });
  const NtfsAttribute& head = *extents.front().attribute;
  if (extents.front().lowest_vcn != 0) {
    if (first_extent_error) return std::unexpected(*first_extent_error);
  }
  stream.present = true;
  stream.flags = head.flags;
  if (const auto* form = std::get_if<attribute_forms::NonResident>(&head.form)) {
    stream.data_size = form->data_size;
    stream.compression_unit = form->compression_unit;
  } else {
    stream.resident = true;
    if (const auto* value = std::get_if<attribute_values::Resident>(&head.value)) {
      stream.resident_bytes = value->bytes;
      stream.data_size = value->bytes.size();
    }
    return stream;
  }
  // When the stream's first attribute is missing, the sizes come from the
  // first one found: its data size is zero on disk, so nothing is claimed.
  if (auto placed = place_runs(extents, stream); !placed) return std::unexpected(placed.error());
  return stream;
}

MftLayout MftLayout::read(const core::BlockSource& source, const NtfsBootSector& boot, std::uint64_t volume_offset) {
  MftLayout layout;
  layout.boot_ = boot;
  layout.volume_offset_ = volume_offset;
  const auto contiguous = [&](std::uint64_t number) { return read_mft_record(source, boot, volume_offset, number); };
  if (const auto zero = contiguous(0); zero && layout.adopt(source, *zero, contiguous)) {
    layout.source_ = MftLayoutSource::Runs;
    return layout;
  }
  // $MFTMirr holds copies of records 0 to 3 back to back from its first
  // cluster; the extension records of $MFT, if any, lie in the MFT itself.
  NtfsBootSector at_mirror = boot;
  at_mirror.mft_lcn = boot.mft_mirror_lcn;
  const auto mirror = [&](std::uint64_t number) {
    return number < 4 ? read_mft_record(source, at_mirror, volume_offset, number) : contiguous(number);
  };
  if (const auto zero = mirror(0); zero && layout.adopt(source, *zero, mirror)) {
    layout.source_ = MftLayoutSource::MirrorRuns;
  }
  return layout;
}

bool MftLayout::adopt(const core::BlockSource& source, const MftRecord& zero, const MftRecordLookup& lookup) {
  const auto stream = gather_unnamed_data(source, boot_, volume_offset_, zero, 0, lookup);
  if (!stream || !stream->present || stream->resident || (stream->flags & kAttributeCompressed) != 0) return false;
  std::uint64_t covered = 0;
  for (const DataRun& run : stream->runs) {
    // A run list that is out of order, sparse or negative is damage: the
    // positions are then guessed as one stretch, as the scan reads them.
    if (run.vcn != covered || !run.lcn || *run.lcn < 0) return false;
    const auto end = core::checked_add(run.vcn, run.length);
    if (!end) return false;
    covered = *end;
  }
  // Every run's start and end in bytes, and its place in the source, fit in
  // 64 bits once the last one's does: stretch_at relies on it.
  const std::uint64_t cluster = boot_.cluster_size();
  const auto bytes = core::checked_mul(covered, cluster);
  if (!bytes || stream->runs.empty()) return false;
  for (const DataRun& run : stream->runs) {
    // The loop above refused runs without an LCN.
    const auto start = core::checked_mul_add(static_cast<std::uint64_t>(run.lcn.value_or(0)), cluster, volume_offset_);
    const auto run_bytes = core::checked_mul(run.length, cluster);
    if (!start || !run_bytes || !core::checked_add(*start, *run_bytes)) return false;
  }
  runs_ = stream->runs;
  data_size_ = stream->data_size;
  stream_bytes_ = std::min(*bytes, stream->data_size);
  return true;
}

std::optional<std::uint64_t> MftLayout::record_count() const {
  const auto record_size = boot_.file_record_size();
  if (runs_.empty() || !record_size || *record_size == 0) return std::nullopt;
  return data_size_ / *record_size;
}

MftLayout::Stretch MftLayout::stretch_at(std::uint64_t number) const {
  const auto record_size = boot_.file_record_size();
  if (!record_size || *record_size == 0) return {};
  const std::uint64_t size = *record_size;
  const auto start = core::checked_mul(number, size);
  if (!start || *start > stream_bytes_ || stream_bytes_ - *start < size) return {};
  const std::uint64_t first = *start;
  const std::uint64_t cluster = boot_.cluster_size();
  for (const DataRun& run : runs_) {
    // adopt() checked that these products and sums fit, and that every run has an LCN.
    const std::uint64_t run_start = run.vcn * cluster;
    const std::uint64_t run_end = std::min(run_start + run.length * cluster, stream_bytes_);
    if (first >= run_end) continue;
    const std::uint64_t within = first - run_start;
    return {static_cast<std::uint64_t>(run.lcn.value_or(0)) * cluster + volume_offset_ + within,
            (run_end - first) / size};
  }
  return {};
}

std::expected<void, NtfsError> MftLayout::for_each_record(const core::BlockSource& source, std::size_t count,
                                                          const MftRecordVisitor& visit, const MftProgress& progress,
                                                          const MftDamageSink& on_damage) const {
  if (runs_.empty()) return for_each_mft_record(source, boot_, volume_offset_, count, visit, progress, on_damage);
  const auto record_size = boot_.file_record_size();
  if (!record_size) return std::unexpected(record_size.error());
  if (count == 0) return {};
  if (*record_size == 0) return fail(ntfs_errors::InvalidFileRecordSize{0});
  // Progress counts the bytes of the records asked for; with runs, the
  // records lie in the MFT's data, whose size adopt() checked fits.
  const std::uint64_t total =
      core::checked_mul(std::uint64_t{count}, *record_size).value_or(std::numeric_limits<std::uint64_t>::max());
  std::uint64_t done = 0;
  const auto after_each = [&] {
    ++done;
    if (progress && (done % 1024 == 0 || done == count)) progress(done * *record_size, total);
  };
  for (std::uint64_t n = 0; n < count;) {
    const Stretch stretch = stretch_at(n);
    // The part of the stretch the source holds; what lies past its end is
    // read (and fails) one record at a time below.
    std::uint64_t held = 0;
    if (stretch.offset < source.size()) held = (source.size() - stretch.offset) / *record_size;
    const std::uint64_t walk = std::min({stretch.records, held, std::uint64_t{count} - n});
    if (walk != 0) {
      const auto walked = for_each_record_in_stretch(source, boot_, stretch.offset, n, static_cast<std::size_t>(walk),
                                                     visit, after_each, on_damage);
      if (!walked) return walked;
      n += walk;
      continue;
    }
    // A record that straddles two runs, lies past the runs or past the source.
    auto record = read_record(source, n);
    if (record) {
      visit(static_cast<std::size_t>(n), *record);
    } else {
      NtfsError error = std::move(record.error());
      if (!error.place) error.place = MftPlace{n, stretch.offset};
      if (!on_damage || !on_damage(error)) return std::unexpected(std::move(error));
    }
    after_each();
    ++n;
  }
  return {};
}

std::expected<MftRecord, NtfsError> MftLayout::read_record(const core::BlockSource& source,
                                                           std::uint64_t number) const {
  const auto contiguous = [&] { return read_mft_record(source, boot_, volume_offset_, number); };
  const auto record_size = boot_.file_record_size();
  if (runs_.empty() || !record_size || *record_size == 0) return contiguous();
  const auto start = core::checked_mul(number, *record_size);
  if (!start || *start > stream_bytes_ || stream_bytes_ - *start < *record_size) return contiguous();
  const std::uint64_t first = *start;
  const std::uint64_t last = first + *record_size;  // at most stream_bytes_

  // The record's bytes in the source, run by run (the runs are in VCN order
  // and leave no gap, as read() checked).
  const std::uint64_t cluster = boot_.cluster_size();
  struct Part {
    std::uint64_t offset;
    std::uint64_t length;
  };
  std::vector<Part> parts;
  std::uint64_t at = first;
  for (const DataRun& run : runs_) {
    if (at == last) break;
    const std::uint64_t run_start = run.vcn * cluster;  // within stream_bytes_ or just past it
    const auto run_bytes = core::checked_mul(run.length, cluster);
    if (!run_bytes || at >= run_start + *run_bytes) continue;
    const std::uint64_t within = at - run_start;
    const std::uint64_t n = std::min(last - at, *run_bytes - within);
    const auto offset = core::checked_mul_add(static_cast<std::uint64_t>(run.lcn.value_or(0)), cluster, volume_offset_);
    const auto piece = offset ? core::checked_add(*offset, within) : std::nullopt;
    if (!piece) return fail(ntfs_errors::OffsetOverflow{});
    parts.push_back({*piece, n});
    at += n;
  }
  if (parts.empty()) return contiguous();
  const MftPlace place{number, parts.front().offset};
  // One piece where the record lies on the stretch from the MFT's first
  // cluster: exactly the read the scan makes.
  const auto mft_offset = boot_.mft_offset();
  const auto stretch = mft_offset ? core::checked_add(*mft_offset, volume_offset_) : std::nullopt;
  if (parts.size() == 1 && stretch && core::checked_add(*stretch, first) == parts.front().offset) return contiguous();

  for (const Part& part : parts) {
    const auto end = core::checked_add(part.offset, part.length);
    if (!end || *end > source.size()) {
      return std::unexpected(NtfsError{ntfs_errors::MftRecordBeyondSource{number, part.offset, source.size()}, place});
    }
  }
  // Each part is at most the record size, which the source holds.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(*record_size), 0);
  std::size_t filled = 0;
  for (const Part& part : parts) {
    const auto to = std::span(buffer).subspan(filled, static_cast<std::size_t>(part.length));
    for (std::size_t done = 0; done < to.size();) {
      const auto got = source.read_at(part.offset + done, to.subspan(done));
      if (!got) return std::unexpected(NtfsError{ntfs_errors::Read{got.error()}, place});
      if (got->bytes_read == 0) {
        return std::unexpected(NtfsError{ntfs_errors::MftRecordUnreadable{filled + done, buffer.size()}, place});
      }
      done += std::min(got->bytes_read, to.size() - done);
    }
    filled += to.size();
  }
  auto record = MftRecord::parse(buffer, boot_.bytes_per_sector);
  if (!record) {
    NtfsError error = record.error();
    error.place = place;
    return std::unexpected(std::move(error));
  }
  return record;
}

}  // namespace data_recovery::fs_ntfs
