#include "data_recovery/fs_ntfs/mft_record.hpp"

#include <algorithm>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/core/text.hpp"

namespace data_recovery::fs_ntfs {

namespace {

constexpr std::size_t kRecordHeaderSize = 48;
// One read fetches up to this many bytes of consecutive MFT records; 1 MiB keeps
// the buffer small while cutting the reads of a large MFT a thousandfold.
constexpr std::size_t kMftBatchBytes = std::size_t{1} << 20;
constexpr std::size_t kStandardInformationMinSize = 48;
constexpr std::size_t kFileNameMinSize = 66;
constexpr std::size_t kResidentHeaderSize = 24;
constexpr std::size_t kNonResidentHeaderSize = 64;
constexpr std::uint32_t kEndOfAttributes = 0xFFFFFFFF;
constexpr std::array<std::uint8_t, 4> kFileSignature = {'F', 'I', 'L', 'E'};
// The update sequence array holds one entry per sector (or 512-byte stride)
// plus the sequence number in a 16-bit count, so a record of more than 65534
// sectors can never pass its check. Larger records are judged from their
// header alone, without allocating a buffer for them.
constexpr std::uint64_t kMaxSectorsPerRecord = 0xFFFF - 1;

template <typename T>
std::unexpected<NtfsError> fail(T kind) {
  return std::unexpected(NtfsError{std::move(kind)});
}

// Drivers protect records in 512-byte strides whatever the sector size
// (mkntfs and ntfs-3g write a USA of 9 entries for a 4 KiB record on 4 KiB
// sectors), so a record whose USA counts 512-byte strides is read that way too.
constexpr std::uint64_t kFixupStride = 512;

using RecordHeader = core::FixedBytes<kRecordHeaderSize>;

// The error for an update sequence array of `count` entries at `offset` that a
// record of n bytes cannot hold or that does not match its size.
std::unexpected<NtfsError> invalid_usa(std::uint16_t offset, std::uint16_t count, std::uint64_t n) {
  return fail(ntfs_errors::InvalidUpdateSequenceArray{offset, count, static_cast<std::size_t>(n)});
}

// Checks the update sequence array of a record of n bytes whose header is
// `header` and returns the stride its entries protect: the sector size when the
// count is n / s + 1, else 512 bytes when the count is n / 512 + 1.
std::expected<std::uint64_t, NtfsError> usa_stride(const RecordHeader& header, std::uint64_t n, std::uint64_t s) {
  const std::uint16_t offset = header.u16<0x04>();
  const std::uint16_t count = header.u16<0x06>();
  // n is the length of a buffer in memory, or a record size with s ≥ 512, so
  // n / s + 1 cannot overflow; offset and count are 16-bit.
  if (std::uint64_t{offset} + 2 * std::uint64_t{count} <= n) {
    if (count == n / s + 1) return s;
    if (s > kFixupStride && n % kFixupStride == 0 && count == n / kFixupStride + 1) return kFixupStride;
  }
  return invalid_usa(offset, count, n);
}

std::expected<NtfsAttribute, NtfsError> parse_attribute(const core::ByteView& record, std::size_t p,
                                                        std::uint32_t type_code) {
  const std::size_t n = record.size();
  const auto invalid = [&] { return fail(ntfs_errors::InvalidAttribute{p, n}); };
  // The common header: 16 bytes, the attribute's length among them.
  const auto head = record.fixed<16>(p);
  if (!head) return invalid();
  const std::uint32_t length = head->u32<0x04>();
  if (length < 16) return invalid();
  const auto attr = record.sub(p, length);
  if (!attr) return invalid();

  NtfsAttribute out;
  out.type_code = type_code;
  out.attribute_type = attribute_type_from_code(type_code);
  out.length = length;
  out.non_resident = head->u8<0x08>() != 0;
  out.name_length = head->u8<0x09>();
  out.name_offset = head->u16<0x0A>();
  out.flags = head->u16<0x0C>();
  out.attribute_id = head->u16<0x0E>();
  out.offset = p;
  if (out.name_length != 0) {
    if (const auto name_bytes = attr->sub(out.name_offset, 2 * std::size_t{out.name_length})) {
      // An undecodable name is the one tolerated defect: the attribute stays unnamed.
      if (auto name = decode_utf16le(name_bytes->bytes())) out.name = std::move(*name);
    }
  }

  if (out.non_resident) {
    // The attribute is `length` bytes long, so this fails exactly when length < 64.
    const auto header = attr->fixed<kNonResidentHeaderSize>(0);
    if (!header) return invalid();
    attribute_forms::NonResident form;
    form.lowest_vcn = header->u64<0x10>();
    form.highest_vcn = header->u64<0x18>();
    form.mapping_pairs_offset = header->u16<0x20>();
    form.compression_unit = header->u16<0x22>();
    form.allocated_size = header->u64<0x28>();
    form.data_size = header->u64<0x30>();
    form.initialized_size = header->u64<0x38>();
    out.form = form;
    if (out.attribute_type == AttributeType::Data) {
      const auto pairs = attr->from(form.mapping_pairs_offset);
      if (!pairs) return invalid();
      auto runs = parse_data_runs(pairs->bytes(), p + form.mapping_pairs_offset);
      if (!runs) return std::unexpected(runs.error());
      out.value = attribute_values::DataRuns{std::move(*runs)};
    } else {
      out.value = attribute_values::NonResident{};
    }
    return out;
  }

  // Fails exactly when length < 24, as above.
  const auto header = attr->fixed<kResidentHeaderSize>(0);
  if (!header) return invalid();
  attribute_forms::Resident form;
  form.value_length = header->u32<0x10>();
  form.value_offset = header->u16<0x14>();
  form.resident_flags = header->u8<0x16>();
  out.form = form;
  const auto value = attr->sub(form.value_offset, form.value_length);
  if (!value) return invalid();
  switch (out.attribute_type) {
    case AttributeType::StandardInformation: {
      auto info = StandardInformation::parse(value->bytes());
      if (!info) return std::unexpected(info.error());
      out.value = std::move(*info);
      break;
    }
    case AttributeType::FileName: {
      auto name = FileNameAttribute::parse(value->bytes());
      if (!name) return std::unexpected(name.error());
      out.value = std::move(*name);
      break;
    }
    default:
      out.value = attribute_values::Resident{{value->bytes().begin(), value->bytes().end()}};
      break;
  }
  return out;
}

}  // namespace

AttributeType attribute_type_from_code(std::uint32_t code) {
  switch (code) {
    case 0x10:
      return AttributeType::StandardInformation;
    case 0x20:
      return AttributeType::AttributeList;
    case 0x30:
      return AttributeType::FileName;
    case 0x40:
      return AttributeType::ObjectId;
    case 0x50:
      return AttributeType::SecurityDescriptor;
    case 0x60:
      return AttributeType::VolumeName;
    case 0x70:
      return AttributeType::VolumeInformation;
    case 0x80:
      return AttributeType::Data;
    case 0x90:
      return AttributeType::IndexRoot;
    case 0xA0:
      return AttributeType::IndexAllocation;
    case 0xB0:
      return AttributeType::Bitmap;
    case 0xC0:
      return AttributeType::ReparsePoint;
    case 0xD0:
      return AttributeType::EaInformation;
    case 0xE0:
      return AttributeType::Ea;
    case 0x100:
      return AttributeType::LoggedUtilityStream;
    default:
      return AttributeType::Unknown;
  }
}

FileNamespace FileNamespace::from_byte(std::uint8_t raw) {
  switch (raw) {
    case 0:
      return {FileNamespaceKind::Posix, raw};
    case 1:
      return {FileNamespaceKind::Win32, raw};
    case 2:
      return {FileNamespaceKind::Dos, raw};
    case 3:
      return {FileNamespaceKind::Win32AndDos, raw};
    default:
      return {FileNamespaceKind::Unknown, raw};
  }
}

std::expected<std::string, NtfsError> decode_utf16le(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return fail(ntfs_errors::InvalidUtf16Name{});
  std::string out;
  out.reserve(bytes.size());  // bounded by the input, which the caller holds already
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t unit = bytes[i] | (std::uint32_t{bytes[i + 1]} << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return fail(ntfs_errors::InvalidUtf16Name{});
      const std::uint32_t low = bytes[i + 2] | (std::uint32_t{bytes[i + 3]} << 8);
      if (low < 0xDC00 || low > 0xDFFF) return fail(ntfs_errors::InvalidUtf16Name{});
      core::append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return fail(ntfs_errors::InvalidUtf16Name{});
    } else {
      core::append_utf8(out, static_cast<char32_t>(unit));
    }
  }
  return out;
}

std::expected<StandardInformation, NtfsError> StandardInformation::parse(std::span<const std::uint8_t> value) {
  const auto fields = core::FixedBytes<kStandardInformationMinSize>::first_of(value);
  if (!fields) return fail(ntfs_errors::BufferTooShort{value.size(), kStandardInformationMinSize});
  const core::ByteView view(value);
  StandardInformation out;
  out.created = fields->u64<0x00>();
  out.modified = fields->u64<0x08>();
  out.mft_modified = fields->u64<0x10>();
  out.accessed = fields->u64<0x18>();
  out.file_attributes = fields->u32<0x20>();
  out.max_versions = fields->u32<0x24>();
  out.version_number = fields->u32<0x28>();
  out.class_id = fields->u32<0x2C>();
  // The optional fields are present exactly when the value reaches their end.
  out.owner_id = view.u32(0x30);
  out.security_id = view.u32(0x34);
  out.quota_charged = view.u64(0x38);
  out.update_sequence_number = view.u64(0x40);
  return out;
}

std::expected<FileNameAttribute, NtfsError> FileNameAttribute::parse(std::span<const std::uint8_t> value) {
  const auto fields = core::FixedBytes<kFileNameMinSize>::first_of(value);
  if (!fields) return fail(ntfs_errors::BufferTooShort{value.size(), kFileNameMinSize});
  const std::size_t name_units = fields->u8<0x40>();
  const std::size_t required = kFileNameMinSize + 2 * name_units;
  if (required > value.size()) return fail(ntfs_errors::BufferTooShort{value.size(), required});
  auto name = decode_utf16le(value.subspan(0x42, 2 * name_units));
  if (!name) return std::unexpected(name.error());

  FileNameAttribute out;
  out.name = std::move(*name);
  out.parent_reference = fields->u64<0x00>();
  out.parent_record_number = out.parent_reference & 0x0000'FFFF'FFFF'FFFFULL;
  out.parent_sequence_number = static_cast<std::uint16_t>(out.parent_reference >> 48);
  out.created = fields->u64<0x08>();
  out.modified = fields->u64<0x10>();
  out.mft_modified = fields->u64<0x18>();
  out.accessed = fields->u64<0x20>();
  out.allocated_size = fields->u64<0x28>();
  out.real_size = fields->u64<0x30>();
  out.file_attributes = fields->u32<0x38>();
  out.reparse_value = fields->u32<0x3C>();
  out.file_namespace = FileNamespace::from_byte(fields->u8<0x41>());
  return out;
}

std::expected<MftRecord, NtfsError> MftRecord::parse(std::span<const std::uint8_t> bytes,
                                                     std::uint16_t bytes_per_sector) {
  const std::size_t n = bytes.size();
  const std::size_t s = bytes_per_sector;
  const auto raw_header = RecordHeader::first_of(bytes);
  if (!raw_header) return fail(ntfs_errors::BufferTooShort{n, kRecordHeaderSize});
  if (s == 0 || n % s != 0) return fail(ntfs_errors::InvalidFileRecordSize{n});
  const auto signature = raw_header->array<0, 4>();
  if (signature != kFileSignature) return fail(ntfs_errors::InvalidMftSignature{signature});
  const auto stride_or_error = usa_stride(*raw_header, n, s);
  if (!stride_or_error) return std::unexpected(stride_or_error.error());
  const std::size_t stride = static_cast<std::size_t>(*stride_or_error);

  MftRecord out;
  out.update_sequence_offset = raw_header->u16<0x04>();
  out.update_sequence_count = raw_header->u16<0x06>();
  // The USA lies inside the record (offset + 2 × count ≤ n was checked above):
  // the sequence number, then one entry per stride.
  const core::ByteView raw(bytes);
  const auto usa = raw.sub(out.update_sequence_offset, 2 * std::size_t{out.update_sequence_count});
  if (!usa) return invalid_usa(out.update_sequence_offset, out.update_sequence_count, n);
  const auto usn = usa->u16(0);
  if (!usn) return invalid_usa(out.update_sequence_offset, out.update_sequence_count, n);
  out.bytes.assign(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < n / stride; ++i) {
    // stride ≥ 3 here (smaller ones cannot pass the USA check), so the last two
    // bytes of stride i lie at (i + 1) × stride − 2 ≥ 1, inside the record; the
    // count is n / stride + 1, so entry i lies inside the USA.
    const std::size_t at = (i + 1) * stride - 2;
    const auto found = raw.u16(at);
    const auto entry = usa->array<2>(2 + 2 * i);
    if (!found || !entry) return invalid_usa(out.update_sequence_offset, out.update_sequence_count, n);
    if (*found != *usn) return fail(ntfs_errors::FixupMismatch{i, *usn, *found});
    out.bytes[at] = (*entry)[0];
    out.bytes[at + 1] = (*entry)[1];
  }

  // The header again, as the fixups left it (a small stride protects bytes inside it).
  const auto header = RecordHeader::first_of(out.bytes);
  if (!header) return fail(ntfs_errors::BufferTooShort{n, kRecordHeaderSize});
  out.signature = signature;
  out.log_sequence_number = header->u64<0x08>();
  out.sequence_number = header->u16<0x10>();
  out.hard_link_count = header->u16<0x12>();
  out.first_attribute_offset = header->u16<0x14>();
  out.flags = header->u16<0x16>();
  out.in_use = (out.flags & 0x0001) != 0;
  out.is_directory = (out.flags & 0x0002) != 0;
  out.bytes_in_use = header->u32<0x18>();
  out.bytes_allocated = header->u32<0x1C>();
  out.base_record_reference = header->u64<0x20>();
  out.next_attribute_id = header->u16<0x28>();
  out.record_number = header->u32<0x2C>();

  // The walk is bounded by the record size only; every attribute is at least
  // 16 bytes long, so it ends within n / 16 steps. A position without room for
  // a type code ends it with an error.
  const core::ByteView view(out.bytes);
  std::size_t p = out.first_attribute_offset;
  while (true) {
    const auto type_code = view.u32(p);
    if (!type_code) return fail(ntfs_errors::InvalidAttribute{p, n});
    if (*type_code == kEndOfAttributes) break;
    auto attribute = parse_attribute(view, p, *type_code);
    if (!attribute) return std::unexpected(attribute.error());
    const auto next = core::checked_add(p, std::size_t{attribute->length});
    if (!next) return fail(ntfs_errors::OffsetOverflow{});
    out.attributes.push_back(std::move(*attribute));
    p = *next;
  }
  return out;
}

namespace {

std::unexpected<NtfsError> fail_at(NtfsError error, const MftPlace& place) {
  error.place = place;
  return std::unexpected(std::move(error));
}

// Fills `buffer` from `offset`, asking again after a short read, so that a read
// the operating system splits still arrives whole. A record the source cannot
// deliver whole is an error of its own: its undelivered bytes would otherwise
// read as zeros and pass for a record with a bad signature.
std::expected<void, NtfsError> read_record_bytes(const core::BlockSource& source, const MftPlace& place,
                                                 std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const auto got = source.read_at(place.offset + done, buffer.subspan(done));
    if (!got) return fail_at(NtfsError{ntfs_errors::Read{got.error()}}, place);
    if (got->bytes_read == 0) {
      return fail_at(NtfsError{ntfs_errors::MftRecordUnreadable{done, buffer.size()}}, place);
    }
    done += std::min(got->bytes_read, buffer.size() - done);
  }
  return {};
}

}  // namespace

bool record_number_disagrees(const MftRecord& record, std::uint64_t number) {
  // The field at 0x2C exists only where the update sequence array starts past it.
  if (record.update_sequence_offset < 0x30 || record.record_number == 0) return false;
  return record.record_number != (number & 0xFFFF'FFFFULL);
}

std::expected<MftRecord, NtfsError> read_mft_record(const core::BlockSource& source, const NtfsBootSector& boot,
                                                    std::uint64_t volume_offset, std::uint64_t number) {
  const auto mft_offset = boot.mft_offset();
  if (!mft_offset) return std::unexpected(mft_offset.error());
  const auto mft_start = core::checked_add(*mft_offset, volume_offset);
  if (!mft_start) return fail(ntfs_errors::OffsetOverflow{});
  const auto record_size = boot.file_record_size();
  if (!record_size) return std::unexpected(record_size.error());
  if (*record_size == 0) return fail(ntfs_errors::InvalidFileRecordSize{0});
  const auto at = core::checked_mul_add(number, *record_size, *mft_start);
  if (!at) return fail(ntfs_errors::OffsetOverflow{});
  const auto end = core::checked_add(*at, *record_size);
  // A record larger than the source cannot be held by it either: nothing is
  // allocated for it.
  if (!end || *end > source.size()) {
    return fail(ntfs_errors::MftRecordBeyondSource{number, *at, source.size()});
  }
  const MftPlace place{number, *at};
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(*record_size), 0);
  if (auto read = read_record_bytes(source, place, buffer); !read) return std::unexpected(read.error());
  auto record = MftRecord::parse(buffer, boot.bytes_per_sector);
  if (!record) return fail_at(record.error(), place);
  return record;
}

std::expected<void, NtfsError> for_each_mft_record(const core::BlockSource& source, const NtfsBootSector& boot,
                                                   std::uint64_t volume_offset, std::size_t count,
                                                   const MftRecordVisitor& visit, const MftProgress& progress,
                                                   const MftDamageSink& on_damage) {
  const auto mft_offset = boot.mft_offset();
  if (!mft_offset) return std::unexpected(mft_offset.error());
  const auto mft_start = core::checked_add(*mft_offset, volume_offset);
  if (!mft_start) return fail(ntfs_errors::OffsetOverflow{});
  const auto record_size = boot.file_record_size();
  if (!record_size) return std::unexpected(record_size.error());
  if (count == 0) return {};
  if (*record_size == 0) return fail(ntfs_errors::InvalidFileRecordSize{0});

  // Nothing is allocated for a request the source cannot hold: `count` may come
  // from a selected id near 2^48 and the record size from a code up to 2^63.
  const std::uint64_t source_size = source.size();
  const auto span = core::checked_mul(std::uint64_t{count}, *record_size);
  const auto end = span ? core::checked_add(*mft_start, *span) : std::nullopt;
  if (!end || *end > source_size) {
    return fail(ntfs_errors::MftBeyondSource{count, *record_size, *mft_start, source_size});
  }

  const std::uint64_t s = boot.bytes_per_sector;
  if (s != 0 && *record_size / s > kMaxSectorsPerRecord) {
    // Such a record fails the header checks whatever its contents; report the
    // error parse would give from its first bytes instead of reading it whole.
    if (*record_size % s != 0) return fail(ntfs_errors::InvalidFileRecordSize{*record_size});
    std::array<std::uint8_t, kRecordHeaderSize> header_bytes{};
    const auto read = source.read_at(*mft_start, header_bytes);
    if (!read) return fail(ntfs_errors::Read{read.error()});
    const RecordHeader header(header_bytes);
    const auto signature = header.array<0, 4>();
    if (signature != kFileSignature) return fail(ntfs_errors::InvalidMftSignature{signature});
    // Neither stride can be counted in 16 bits, so this is always the USA error.
    return std::unexpected(usa_stride(header, *record_size, s).error());
  }
  const auto buffer_size = core::to_size(*record_size);
  if (!buffer_size) return fail(ntfs_errors::InvalidFileRecordSize{*record_size});

  // i + 1 ≤ count, whose byte span was checked above. Told every 1,024
  // records and at the end: often enough to redraw, rarely enough to cost nothing.
  std::size_t done = 0;
  const auto after_each = [&] {
    ++done;
    if (progress && (done % 1024 == 0 || done == count)) progress(done * *record_size, *span);
  };
  return for_each_record_in_stretch(source, boot, *mft_start, 0, count, visit, after_each, on_damage);
}

std::expected<void, NtfsError> for_each_record_in_stretch(const core::BlockSource& source, const NtfsBootSector& boot,
                                                          std::uint64_t start, std::uint64_t first, std::size_t count,
                                                          const MftRecordVisitor& visit,
                                                          const std::function<void()>& after_each,
                                                          const MftDamageSink& on_damage) {
  if (count == 0) return {};
  const auto record_size = boot.file_record_size();
  if (!record_size) return std::unexpected(record_size.error());
  const auto buffer_size = *record_size == 0 ? std::nullopt : core::to_size(*record_size);
  if (!buffer_size) return fail(ntfs_errors::InvalidFileRecordSize{*record_size});
  const auto span = core::checked_mul(std::uint64_t{count}, *record_size);
  const auto end = span ? core::checked_add(start, *span) : std::nullopt;
  if (!end || *end > source.size())
    return fail(ntfs_errors::MftBeyondSource{count, *record_size, start, source.size()});
  // The stretch is counted from its own start; its records are numbered from `first`.
  const auto place = [&](std::size_t i) { return MftPlace{first + i, start + std::uint64_t{i} * *record_size}; };

  // Records are read a batch at a time, one read for up to kMftBatchBytes: the
  // same bytes land in the same places as with one read per record, and a short
  // batch leaves zeros just as short single reads would. When a batch read
  // fails, its records are read one by one, so the error comes from the same
  // record (after the same parse errors) as it would have without batching.
  const std::size_t per_batch = std::max<std::size_t>(1, kMftBatchBytes / *buffer_size);
  std::vector<std::uint8_t> batch;
  std::size_t batch_first = 0;
  std::size_t batch_count = 0;  // records held in `batch`; 0 when reading one by one
  std::vector<std::uint8_t> buffer(*buffer_size);
  for (std::size_t i = 0; i < count; ++i) {
    // i × size + start ≤ end, which was checked not to overflow.
    const std::uint64_t at = start + std::uint64_t{i} * *record_size;
    std::span<const std::uint8_t> bytes;
    if (i >= batch_first + batch_count) {
      batch_first = i;
      batch_count = std::min(per_batch, count - i);
      batch.assign(batch_count * *buffer_size, std::uint8_t{0});
      // A batch that fails or comes back short is read again record by
      // record, so that the record at fault is named.
      if (batch_count < 2 || [&] {
            const auto got = source.read_at(at, batch);
            return !got || got->bytes_read < batch.size();
          }()) {
        batch_count = 0;
      }
    }
    std::optional<NtfsError> damage;
    if (batch_count != 0) {
      bytes = std::span<const std::uint8_t>(batch).subspan((i - batch_first) * *buffer_size, *buffer_size);
    } else {
      std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
      if (auto read = read_record_bytes(source, place(i), buffer); !read) damage = std::move(read.error());
      bytes = buffer;
    }
    if (!damage) {
      auto record = MftRecord::parse(bytes, boot.bytes_per_sector);
      if (record) {
        visit(static_cast<std::size_t>(first + i), *record);
        if (after_each) after_each();
        continue;
      }
      damage = std::move(record.error());
      damage->place = place(i);
    }
    if (!on_damage || !on_damage(*damage)) return std::unexpected(std::move(*damage));
    if (after_each) after_each();
  }
  return {};
}

std::expected<std::vector<MftRecord>, NtfsError> read_mft_records(const core::BlockSource& source,
                                                                  const NtfsBootSector& boot,
                                                                  std::uint64_t volume_offset, std::size_t count,
                                                                  const MftProgress& progress) {
  std::vector<MftRecord> records;  // grows as records are read, never reserved for `count`
  const auto done = for_each_mft_record(
      source, boot, volume_offset, count,
      [&records](std::size_t, MftRecord& record) { records.push_back(std::move(record)); }, progress);
  if (!done) return std::unexpected(done.error());
  return records;
}

std::vector<DataStreamInfo> list_data_streams(const MftRecord& record) {
  std::vector<DataStreamInfo> out;
  for (const auto& attribute : record.attributes) {
    if (attribute.attribute_type != AttributeType::Data) continue;
    DataStreamInfo info;
    info.name = attribute.name;
    if (const auto* nr = std::get_if<attribute_forms::NonResident>(&attribute.form)) {
      info.size = nr->data_size;
    } else {
      info.size = std::get<attribute_forms::Resident>(attribute.form).value_length;
    }
    info.compressed = (attribute.flags & kAttributeCompressed) != 0;
    info.encrypted = (attribute.flags & kAttributeEncrypted) != 0;
    info.sparse = (attribute.flags & kAttributeSparse) != 0;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace data_recovery::fs_ntfs
