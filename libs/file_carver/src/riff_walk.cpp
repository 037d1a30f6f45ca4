// RIFF sizing (WAV, AVI, WebP): "RIFF", the size of what follows it, the form
// type, then chunks of a four-character id, a size and the data padded to an
// even length. The chunks must fill the RIFF size exactly; the last one may
// lack its pad byte.

#include <algorithm>
#include <array>
#include <string_view>

#include "data_recovery/core/byte_view.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kRiffHeader = 12;
constexpr std::uint64_t kChunkHeader = 8;

bool is_id_byte(std::uint8_t b) { return b >= 0x20 && b <= 0x7E; }

struct Chunks {
  std::array<char, 4> first{};
  std::array<char, 4> first_list{};  // the list type of a first LIST chunk
  bool format = false;               // a "fmt " chunk
  bool data = false;                 // a "data" chunk
};

std::optional<std::uint64_t> riff_size(const core::BlockSource& source, std::uint64_t start, std::string_view form,
                                       Chunks& chunks) {
  const auto head = read_exactly(source, start, kRiffHeader);
  if (!head) return std::nullopt;
  const core::ByteView view(*head);
  if (!view.starts_with_at(0, "RIFF") || !view.starts_with_at(8, form)) return std::nullopt;
  const std::uint64_t size = kChunkHeader + view.u32(4).value_or(0);
  if (size < kRiffHeader + kChunkHeader || size > kWalkLimit || size > source.size() - start) return std::nullopt;
  const std::uint64_t end = start + size;
  ForwardReader in(source, end);
  std::uint64_t pos = start + kRiffHeader;
  bool first = true;
  while (pos < end) {
    const auto header = in.fixed<kChunkHeader>(pos);
    if (!header || !std::all_of(header->begin(), header->begin() + 4, is_id_byte)) return std::nullopt;
    const core::ByteView chunk(*header);
    const std::uint64_t length = chunk.u32(4).value_or(0);
    const std::string_view id(reinterpret_cast<const char*>(header->data()), 4);
    if (first) {
      std::copy(id.begin(), id.end(), chunks.first.begin());
      if (id == "LIST") {
        const auto list = in.fixed<4>(pos + kChunkHeader);
        if (!list) return std::nullopt;
        std::copy(list->begin(), list->end(), chunks.first_list.begin());
      }
      first = false;
    }
    chunks.format = chunks.format || id == "fmt ";
    chunks.data = chunks.data || id == "data";
    const std::uint64_t next = pos + kChunkHeader + length + (length & 1U);  // below end + 2^33, no wrap
    if (next == end + 1 && (length & 1U) != 0) return size;                  // the last chunk without its pad byte
    if (next > end) return std::nullopt;
    pos = next;
  }
  return size;
}

std::string_view four(const std::array<char, 4>& id) { return {id.data(), id.size()}; }

}  // namespace

std::optional<std::uint64_t> wav_size(const core::BlockSource& source, std::uint64_t start) {
  Chunks chunks;
  const auto size = riff_size(source, start, "WAVE", chunks);
  if (!size || !chunks.format || !chunks.data) return std::nullopt;
  return size;
}

std::optional<std::uint64_t> avi_size(const core::BlockSource& source, std::uint64_t start) {
  Chunks chunks;
  const auto size = riff_size(source, start, "AVI ", chunks);
  if (!size || four(chunks.first) != "LIST" || four(chunks.first_list) != "hdrl") return std::nullopt;
  return size;
}

std::optional<std::uint64_t> webp_size(const core::BlockSource& source, std::uint64_t start) {
  Chunks chunks;
  const auto size = riff_size(source, start, "WEBP", chunks);
  const std::string_view first = four(chunks.first);
  if (!size || (first != "VP8 " && first != "VP8L" && first != "VP8X")) return std::nullopt;
  return size;
}

}  // namespace data_recovery::file_carver::detail
