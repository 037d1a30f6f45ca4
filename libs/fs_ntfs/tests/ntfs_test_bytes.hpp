/*
 * Produces raw little-endian bytes laid out as NTFS stores them, for a parser to read. Value bytes
 * go into resident() and run lists into non_resident(); the attributes they return are collected
 * in a RecordSpec, which record() turns into one FILE record. The functions share no state and
 * return new vectors. Buffers are sized and zeroed before put_le fills them, so fields that are
 * not written read as zero. Within record() the sector protection has to come last, because it
 * replaces bytes the attributes may occupy.
 */
#pragma once
// Builders of NTFS structures for the tests: a valid boot sector and FILE
// records assembled from attributes, with the fixups applied as a driver would.

#include <cstdint>
#include <string>
#include <vector>

namespace ntfs_test {

// Low byte first: 0x1234 with width 2 is stored as 34 12, and higher bits are dropped. The range
// must already exist in the vector, and width may be at most 8.
inline void put_le(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// 512-byte sectors, 8 sectors per cluster, MFT at cluster 4, 1 KiB records.
inline std::vector<std::uint8_t> boot_sector() {
  std::vector<std::uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  const char* oem = "NTFS    ";
  for (int i = 0; i < 8; ++i) b[3 + i] = static_cast<std::uint8_t>(oem[i]);
  put_le(b, 0x0B, 512, 2);
  b[0x0D] = 8;
  b[0x15] = 0xF8;
  put_le(b, 0x18, 63, 2);
  put_le(b, 0x1A, 255, 2);
  put_le(b, 0x1C, 2048, 4);
  put_le(b, 0x28, 20480, 8);
  put_le(b, 0x30, 4, 8);
  put_le(b, 0x38, 2, 8);
  // Read as a signed byte this is -10. A negative value gives the record size as a power of two in
  // bytes, a positive one, as in the next field, counts clusters.
  b[0x40] = 0xF6;  // 2^10
  b[0x44] = 1;
  put_le(b, 0x48, 0x1122334455667788ULL, 8);
  b[0x1FE] = 0x55;
  b[0x1FF] = 0xAA;
  return b;
}

inline std::vector<std::uint8_t> utf16(const std::u16string& text) {
  std::vector<std::uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return out;
}

inline std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// A resident attribute; the name follows the 24-byte header, the value the name.
inline std::vector<std::uint8_t> resident(std::uint32_t type, const std::vector<std::uint8_t>& value,
                                          const std::u16string& name = u"", std::uint16_t flags = 0,
                                          std::uint16_t id = 0) {
  const auto name_bytes = utf16(name);
  // Without a name the value starts at 24. The name "extra" takes 10 bytes, so 34 is rounded up to
  // 40.
  const std::size_t value_offset = align8(24 + name_bytes.size());
  const std::size_t length = align8(value_offset + value.size());
  std::vector<std::uint8_t> a(length, 0);
  put_le(a, 0x00, type, 4);
  put_le(a, 0x04, length, 4);
  // Counts UTF-16 units, not bytes, in a single byte, so a name can have at most 255.
  a[0x09] = static_cast<std::uint8_t>(name.size());
  put_le(a, 0x0A, name.empty() ? 0 : 24, 2);
  put_le(a, 0x0C, flags, 2);
  put_le(a, 0x0E, id, 2);
  put_le(a, 0x10, value.size(), 4);
  put_le(a, 0x14, value_offset, 2);
  std::copy(name_bytes.begin(), name_bytes.end(), a.begin() + 24);
  std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_offset));
  return a;
}

// A non-resident attribute; the name follows the 64-byte header, the run list the name.
inline std::vector<std::uint8_t> non_resident(std::uint32_t type, const std::vector<std::uint8_t>& runs,
                                              std::uint64_t data_size, const std::u16string& name = u"",
                                              std::uint16_t flags = 0) {
  const auto name_bytes = utf16(name);
  const std::size_t runs_offset = align8(64 + name_bytes.size());
  const std::size_t length = align8(runs_offset + runs.size());
  std::vector<std::uint8_t> a(length, 0);
  put_le(a, 0x00, type, 4);
  put_le(a, 0x04, length, 4);
  a[0x08] = 1;
  a[0x09] = static_cast<std::uint8_t>(name.size());
  put_le(a, 0x0A, name.empty() ? 0 : 64, 2);
  put_le(a, 0x0C, flags, 2);
  // The last VCN is fixed at 7, so run lists that cover eight clusters agree with it.
  put_le(a, 0x18, 7, 8);
  put_le(a, 0x20, runs_offset, 2);
  // Rounds up to the 4096-byte clusters of boot_sector(): 20000 becomes 20480.
  put_le(a, 0x28, (data_size + 4095) & ~std::uint64_t{4095}, 8);
  put_le(a, 0x30, data_size, 8);
  put_le(a, 0x38, data_size, 8);
  std::copy(name_bytes.begin(), name_bytes.end(), a.begin() + 64);
  std::copy(runs.begin(), runs.end(), a.begin() + static_cast<std::ptrdiff_t>(runs_offset));
  return a;
}

inline std::vector<std::uint8_t> standard_information(std::size_t length = 72, std::uint64_t time = 1000) {
  std::vector<std::uint8_t> v(length, 0);
  // The four times differ by one, so a reader that mixes them up is noticed.
  for (std::size_t i = 0; i < 4; ++i) put_le(v, 8 * i, time + i, 8);
  put_le(v, 0x20, 0x20, 4);
  // Marks each 4-byte field from 0x30 on with its own offset. A length of 48 leaves this part out.
  for (std::size_t at = 0x30; at + 4 <= length; at += 4) v[at] = static_cast<std::uint8_t>(at);
  return v;
}

inline std::vector<std::uint8_t> file_name(std::uint64_t parent_reference, const std::u16string& name,
                                           std::uint8_t name_space, std::uint64_t real_size = 0,
                                           std::uint64_t time = 2000) {
  const auto name_bytes = utf16(name);
  std::vector<std::uint8_t> v(66 + name_bytes.size(), 0);
  // The low 48 bits hold the parent's record number and the top 16 its sequence:
  // 0x0005000000000005 is record 5, sequence 5.
  put_le(v, 0x00, parent_reference, 8);
  for (std::size_t i = 0; i < 4; ++i) put_le(v, 0x08 + 8 * i, time + i, 8);
  put_le(v, 0x28, (real_size + 7) & ~std::uint64_t{7}, 8);
  put_le(v, 0x30, real_size, 8);
  put_le(v, 0x38, 0x20, 4);
  v[0x40] = static_cast<std::uint8_t>(name.size());
  v[0x41] = name_space;
  std::copy(name_bytes.begin(), name_bytes.end(), v.begin() + 0x42);
  return v;
}

struct RecordSpec {
  std::vector<std::vector<std::uint8_t>> attributes;
  std::uint16_t flags = 0x0001;
  std::uint32_t number = 0;
  std::uint16_t sequence = 1;
  std::size_t size = 1024;
  std::size_t sector = 512;
  std::uint16_t usn = 2;
  bool terminate = true;
  std::uint64_t base = 0;  // base record reference; non-zero for an extension record
};

inline constexpr std::size_t kUsaOffset = 48;

// Lays out the header, the attributes and the end marker, then protects every
// sector's last two bytes with the update sequence number.
inline std::vector<std::uint8_t> record(const RecordSpec& spec) {
  std::vector<std::uint8_t> r(spec.size, 0);
  r[0] = 'F';
  r[1] = 'I';
  r[2] = 'L';
  r[3] = 'E';
  // A 4096-byte record has 8 such sectors, so its array takes 18 bytes and the attributes start at
  // 72.
  const std::size_t sectors = spec.size / spec.sector;
  // The attributes start after the update sequence array: at 56 for 1 KiB
  // records of 512-byte sectors.
  const std::size_t first_attribute = align8(kUsaOffset + 2 * (sectors + 1));
  put_le(r, 0x04, kUsaOffset, 2);
  put_le(r, 0x06, sectors + 1, 2);
  put_le(r, 0x08, 0x1234, 8);
  put_le(r, 0x10, spec.sequence, 2);
  put_le(r, 0x12, 1, 2);
  put_le(r, 0x14, first_attribute, 2);
  put_le(r, 0x16, spec.flags, 2);
  put_le(r, 0x1C, spec.size, 4);
  put_le(r, 0x20, spec.base, 8);
  put_le(r, 0x28, 9, 2);
  put_le(r, 0x2C, spec.number, 4);
  std::size_t p = first_attribute;
  // Attributes are packed end to end and must fit in spec.size together with the end marker; the
  // copy does not check.
  for (const auto& a : spec.attributes) {
    std::copy(a.begin(), a.end(), r.begin() + static_cast<std::ptrdiff_t>(p));
    p += a.size();
  }
  if (spec.terminate) {
    put_le(r, p, 0xFFFFFFFF, 4);
    // The marker takes 4 bytes but counts as 8, keeping the used size aligned: one 96-byte
    // attribute gives 56 + 96 + 8 = 160.
    p += 8;
  }
  put_le(r, 0x18, p, 4);
  put_le(r, kUsaOffset, spec.usn, 2);
  // Saves a sector's last two bytes in the array before overwriting them: for 1 KiB, bytes 510 and
  // 1022 go to 50 and 52. Anything written to those places afterwards would break the protection.
  for (std::size_t i = 0; i < sectors; ++i) {
    const std::size_t at = (i + 1) * spec.sector - 2;
    r[kUsaOffset + 2 + 2 * i] = r[at];
    r[kUsaOffset + 3 + 2 * i] = r[at + 1];
    put_le(r, at, spec.usn, 2);
  }
  return r;
}

}  // namespace ntfs_test
