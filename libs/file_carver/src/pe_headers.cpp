// PE (Portable Executable) sizing by its headers: the "MZ" stub names where
// the "PE\0\0" signature sits; the COFF header counts the sections; the file
// ends at the furthest of the headers (SizeOfHeaders), each section's raw
// data, and the certificate table, which signed files carry after their
// sections at a file offset of its own. PE32 and PE32+ optional headers.
// Data appended after all of these (an installer's payload) is not counted.

#include <algorithm>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kDosHeader = 64;
// Where the "PE\0\0" signature may sit: stubs are a few hundred bytes.
constexpr std::uint64_t kMostStub = 4'096;
constexpr std::uint64_t kCoffHeader = 24;  // the signature and the COFF file header
constexpr std::uint16_t kPe32 = 0x10B;
constexpr std::uint16_t kPe32Plus = 0x20B;
constexpr std::uint64_t kSectionHeader = 40;
// The loader refuses more sections than this.
constexpr std::uint64_t kMostSections = 96;
constexpr std::size_t kSecurityDirectory = 4;

}  // namespace

std::optional<std::uint64_t> pe_size(const core::BlockSource& source, std::uint64_t start) {
  const auto dos = read_exactly(source, start, kDosHeader);
  if (!dos) return std::nullopt;
  const core::ByteView stub(*dos);
  const std::uint64_t pe_at = stub.u32(0x3C).value_or(0);
  if (pe_at < kDosHeader || pe_at > kMostStub || pe_at % 8 != 0) return std::nullopt;

  const auto coff = read_exactly(source, start + pe_at, kCoffHeader + 2);
  if (!coff) return std::nullopt;
  const core::ByteView head(*coff);
  if (!head.starts_with_at(0, std::string_view("PE\0\0", 4))) return std::nullopt;
  const std::uint64_t sections = head.u16(6).value_or(0);
  const std::uint64_t optional_size = head.u16(20).value_or(0);
  const std::uint16_t magic = head.u16(24).value_or(0);
  if (sections == 0 || sections > kMostSections || (magic != kPe32 && magic != kPe32Plus)) return std::nullopt;
  const bool plus = magic == kPe32Plus;
  // The optional header holds at least its standard and Windows fields (up to
  // the count of data directories) and whole 8-byte directory entries.
  const std::uint64_t directories_at = plus ? 112 : 96;
  if (optional_size < directories_at || (optional_size - directories_at) % 8 != 0) return std::nullopt;

  const std::uint64_t table_at = pe_at + kCoffHeader + optional_size;
  const std::uint64_t headers_end = table_at + sections * kSectionHeader;
  const auto headers = read_exactly(source, start, headers_end);
  if (!headers) return std::nullopt;
  const core::ByteView all(*headers);
  const std::uint64_t optional_at = pe_at + kCoffHeader;
  const std::uint64_t size_of_headers = all.u32(optional_at + 60).value_or(0);
  const std::uint64_t file_alignment = all.u32(optional_at + 36).value_or(0);
  // FileAlignment is a power of two from 512 to 64 KiB (EFI images use 32).
  if (file_alignment < 32 || file_alignment > 65'536 || (file_alignment & (file_alignment - 1)) != 0) {
    return std::nullopt;
  }
  // SizeOfHeaders covers the stub, the headers and the section table.
  if (size_of_headers < headers_end || size_of_headers > kWalkLimit) return std::nullopt;
  std::uint64_t end = size_of_headers;

  for (std::uint64_t i = 0; i < sections; ++i) {
    const std::uint64_t at = table_at + i * kSectionHeader;
    const std::uint64_t raw_size = all.u32(at + 16).value_or(0);
    const std::uint64_t raw_at = all.u32(at + 20).value_or(0);
    if (raw_size == 0) continue;  // uninitialised data takes no file space
    const auto section_end = core::checked_add(raw_at, raw_size);
    if (!section_end || *section_end > kWalkLimit || raw_at < size_of_headers) return std::nullopt;
    end = std::max(end, *section_end);
  }

  const std::uint64_t directory_count = all.u32(optional_at + directories_at - 4).value_or(0);
  if (directory_count > kSecurityDirectory && optional_size >= directories_at + (kSecurityDirectory + 1) * 8) {
    const std::uint64_t entry = optional_at + directories_at + kSecurityDirectory * 8;
    // The certificate table's "address" is a file offset, not a memory one.
    const std::uint64_t cert_at = all.u32(entry).value_or(0);
    const std::uint64_t cert_size = all.u32(entry + 4).value_or(0);
    if (cert_size != 0) {
      const auto cert_end = core::checked_add(cert_at, cert_size);
      if (!cert_end || *cert_end > kWalkLimit || cert_at < end) return std::nullopt;
      end = *cert_end;
    }
  }
  return end;
}

}  // namespace data_recovery::file_carver::detail
