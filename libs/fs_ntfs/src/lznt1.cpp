#include "data_recovery/fs_ntfs/lznt1.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "data_recovery/core/byte_view.hpp"

namespace data_recovery::fs_ntfs {
namespace {

using core::ByteView;

constexpr std::uint16_t kSizeMask = 0x0FFF;
constexpr std::uint16_t kSignatureMask = 0x7000;
constexpr std::uint16_t kSignature = 0x3000;
constexpr std::uint16_t kCompressedFlag = 0x8000;

// Number of offset bits of a back reference made at `position` bytes into the
// chunk's output: enough to address every earlier byte, from 4 up to 12.
constexpr unsigned offset_bits(std::size_t position) {
  unsigned bits = 4;
  while (bits < 12 && (std::size_t{1} << bits) < position) ++bits;
  return bits;
}

// Decodes the compressed data of one chunk (header excluded), item by item:
// each flag byte governs up to eight items, literals and back references, and
// the data may end after any of them. `base` is the data's offset in the whole
// input, for error positions.
class ChunkDecoder {
 public:
  ChunkDecoder(ByteView data, std::size_t base, std::array<std::uint8_t, kLznt1ChunkSize>& out)
      : data_(data), base_(base), out_(out) {}

  // The number of bytes the chunk produced.
  std::expected<std::size_t, Lznt1Error> run() {
    while (in_ < data_.size()) {
      if (auto group = flag_group(); !group) return std::unexpected(group.error());
    }
    return produced_;
  }

 private:
  // One flag byte and the items it governs.
  std::expected<void, Lznt1Error> flag_group() {
    const std::uint8_t flags = data_.u8(in_).value_or(0);  // in_ < size
    ++in_;
    for (unsigned bit = 0; bit < 8 && in_ < data_.size(); ++bit) {
      const auto item = (flags & (1u << bit)) == 0 ? literal() : back_reference();
      if (!item) return item;
    }
    return {};
  }

  std::expected<void, Lznt1Error> literal() {
    if (produced_ == kLznt1ChunkSize) return fault(Lznt1Fault::ChunkTooLong);
    out_[produced_++] = data_.u8(in_).value_or(0);  // in_ < size
    ++in_;
    return {};
  }

  std::expected<void, Lznt1Error> back_reference() {
    const auto reference = data_.u16(in_);
    if (!reference) return fault(Lznt1Fault::TruncatedReference);
    const unsigned length_bits = 16 - offset_bits(produced_);
    const std::size_t length = (*reference & ((1u << length_bits) - 1)) + 3;
    const std::size_t distance = (std::size_t{*reference} >> length_bits) + 1;
    if (distance > produced_) return fault(Lznt1Fault::ReferenceBeforeStart);
    if (length > kLznt1ChunkSize - produced_) return fault(Lznt1Fault::ChunkTooLong);
    // Byte by byte: a reference may overlap the bytes it produces.
    for (std::size_t i = 0; i < length; ++i, ++produced_) out_[produced_] = out_[produced_ - distance];
    in_ += 2;
    return {};
  }

  [[nodiscard]] std::unexpected<Lznt1Error> fault(Lznt1Fault kind) const {
    return std::unexpected(Lznt1Error{kind, base_ + in_});
  }

  ByteView data_;
  std::size_t base_;
  std::array<std::uint8_t, kLznt1ChunkSize>& out_;
  std::size_t in_ = 0;
  std::size_t produced_ = 0;
};

void append_limited(std::vector<std::uint8_t>& output, std::span<const std::uint8_t> bytes, std::size_t& budget) {
  const std::size_t n = std::min(bytes.size(), budget);
  output.insert(output.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  budget -= n;
}

void append_zeros_limited(std::vector<std::uint8_t>& output, std::size_t count, std::size_t& budget) {
  const std::size_t n = std::min(count, budget);
  output.insert(output.end(), n, 0);
  budget -= n;
}

}  // namespace

std::string_view lznt1_fault_name(Lznt1Fault fault) {
  switch (fault) {
    case Lznt1Fault::BadSignature:
      return "bad chunk signature";
    case Lznt1Fault::TruncatedChunk:
      return "chunk runs past the end of the input";
    case Lznt1Fault::TruncatedHeader:
      return "truncated chunk header";
    case Lznt1Fault::TruncatedReference:
      return "truncated back reference";
    case Lznt1Fault::ReferenceBeforeStart:
      return "back reference before the chunk start";
    case Lznt1Fault::ChunkTooLong:
      return "chunk decodes to more than 4096 bytes";
  }
  return "unknown fault";
}

std::expected<void, Lznt1Error> lznt1_decompress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& output,
                                                 std::size_t max_append) {
  const ByteView view(input);
  std::size_t budget = max_append;
  std::size_t at = 0;
  // Output still owed for the previous chunk, paid only if another chunk follows.
  std::size_t pending_zeros = 0;
  std::array<std::uint8_t, kLznt1ChunkSize> chunk{};
  while (at < view.size()) {
    const auto header = view.u16(at);
    if (!header) {
      // One byte is left (at < size): alone and zero, it ends the stream like a zero header.
      if (const auto last = view.u8(at); last && *last == 0) break;
      return std::unexpected(Lznt1Error{Lznt1Fault::TruncatedHeader, at});
    }
    if (*header == 0) break;
    if ((*header & kSignatureMask) != kSignature) return std::unexpected(Lznt1Error{Lznt1Fault::BadSignature, at});
    const std::size_t stored = static_cast<std::size_t>(*header & kSizeMask) + 1;
    const auto data = view.sub(at + 2, stored);
    if (!data) return std::unexpected(Lznt1Error{Lznt1Fault::TruncatedChunk, at});

    append_zeros_limited(output, pending_zeros, budget);
    std::size_t produced = 0;
    if ((*header & kCompressedFlag) == 0) {
      // Stored size is at most 4096 by the width of its field.
      append_limited(output, data->bytes(), budget);
      produced = stored;
    } else {
      const auto decoded = ChunkDecoder(*data, at + 2, chunk).run();
      if (!decoded) return std::unexpected(decoded.error());
      produced = *decoded;
      append_limited(output, std::span<const std::uint8_t>(chunk.data(), produced), budget);
    }
    pending_zeros = kLznt1ChunkSize - produced;
    at += 2 + stored;
  }
  return {};
}

}  // namespace data_recovery::fs_ntfs
