// Matroska and WebM sizing by their EBML elements: an element is an id of 1
// to 4 bytes and a size of 1 to 8 bytes, each a variable-length integer whose
// first byte's leading zeros give its length. The file is the EBML header
// element, with a DocType of "matroska" or "webm", and then one Segment
// element of known size, whose top-level elements must fill it exactly.

#include <algorithm>
#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kDocType = 0x4282;
// An EBML header holds a few short fields; a longer one is not a header.
constexpr std::uint64_t kLargestHeader = 1'024;

struct Element {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  std::uint64_t header = 0;  // the bytes of the id and the size
};

// The length of a variable-length integer from its first byte, 0 when invalid.
std::size_t vint_length(std::uint8_t first, std::size_t longest) {
  for (std::size_t length = 1; length <= longest; ++length) {
    if ((first & (0x80U >> (length - 1))) != 0) return length;
  }
  return 0;
}

// The element header in the 12 bytes at hand; nothing when it is not one or
// its size is the "unknown" value (all value bits set).
std::optional<Element> element_at(const std::array<std::uint8_t, 12>& bytes, std::size_t have) {
  const std::size_t id_length = vint_length(bytes[0], 4);
  if (id_length == 0 || id_length >= have) return std::nullopt;
  Element out;
  for (std::size_t i = 0; i < id_length; ++i) out.id = out.id << 8 | bytes[i];
  const std::size_t size_length = vint_length(bytes[id_length], 8);
  if (size_length == 0 || id_length + size_length > have) return std::nullopt;
  std::uint64_t value = bytes[id_length] & (0xFFU >> size_length);
  bool all_ones = value == (0xFFU >> size_length);
  for (std::size_t i = 1; i < size_length; ++i) {
    value = value << 8 | bytes[id_length + i];
    all_ones = all_ones && bytes[id_length + i] == 0xFF;
  }
  if (all_ones) return std::nullopt;
  out.size = value;
  out.header = id_length + size_length;
  return out;
}

std::optional<Element> read_element(ForwardReader& in, std::uint64_t pos, std::uint64_t end) {
  std::array<std::uint8_t, 12> bytes{};
  std::size_t have = 0;
  while (have < bytes.size() && pos + have < end) {
    const auto b = in.byte(pos + have);
    if (!b) return std::nullopt;
    bytes[have++] = *b;
  }
  if (have == 0) return std::nullopt;
  return element_at(bytes, have);
}

}  // namespace

std::string_view ebml_doc_type(std::span<const std::uint8_t> bytes) {
  const core::ByteView view(bytes);
  std::array<std::uint8_t, 12> head{};
  const std::size_t have = std::min(bytes.size(), head.size());
  std::copy_n(bytes.begin(), have, head.begin());
  const auto header = element_at(head, have);
  if (!header || header->id != kEbmlHeader || header->size > kLargestHeader) return {};
  const auto body = view.sub(header->header, header->size);
  if (!body) return {};
  std::size_t pos = 0;
  while (pos < body->size()) {
    std::array<std::uint8_t, 12> field{};
    const std::size_t n = std::min<std::size_t>(body->size() - pos, field.size());
    std::copy_n(body->bytes().begin() + static_cast<std::ptrdiff_t>(pos), n, field.begin());
    const auto child = element_at(field, n);
    if (!child || !body->has(pos + child->header, child->size)) return {};
    if (child->id == kDocType) {
      const auto text = body->bytes().subspan(pos + child->header, child->size);
      const std::string_view type(reinterpret_cast<const char*>(text.data()), text.size());
      if (type == "matroska" || type == "webm") return type;
      return {};
    }
    pos += child->header + child->size;
  }
  return {};
}

std::string_view matroska_subtype(std::span<const std::uint8_t> bytes) {
  return ebml_doc_type(bytes) == "webm" ? "WEBM" : "";
}

std::optional<std::uint64_t> matroska_size(const core::BlockSource& source, std::uint64_t start) {
  const std::uint64_t end = walk_end(source, start);
  ForwardReader in(source, end);
  const auto header = read_element(in, start, end);
  if (!header || header->id != kEbmlHeader || header->size > kLargestHeader) return std::nullopt;
  const auto header_bytes = read_exactly(source, start, header->header + header->size);
  if (!header_bytes || ebml_doc_type(*header_bytes).empty()) return std::nullopt;
  const std::uint64_t segment_at = start + header->header + header->size;
  const auto segment = read_element(in, segment_at, end);
  if (!segment || segment->id != kSegment || segment->size > end - segment_at - segment->header) return std::nullopt;
  const std::uint64_t segment_end = segment_at + segment->header + segment->size;
  std::uint64_t pos = segment_at + segment->header;
  while (pos < segment_end) {
    const auto child = read_element(in, pos, segment_end);
    if (!child || child->size > segment_end - pos - child->header) return std::nullopt;
    pos += child->header + child->size;
  }
  return segment_end - start;
}

}  // namespace data_recovery::file_carver::detail
