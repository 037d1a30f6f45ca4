#pragma once
// LZNT1, the chunked LZ77 format NTFS uses for compressed streams.
//
// A stream is a run of chunks. Each chunk starts with a little-endian 16-bit
// header: bits 0-11 hold the stored size of the chunk's data minus one, bits
// 12-14 the signature 0b011, bit 15 is set when the data is compressed. A header
// of zero ends the stream. An uncompressed chunk stores its bytes as they are.
// A compressed chunk is a series of groups: one flag byte, then eight items,
// the item for flag bit i (lowest first) being a literal byte when the bit is
// clear and a 16-bit back reference when it is set. A back reference splits
// into a length field (low bits, value + 3) and an offset field (high bits,
// value + 1); the offset field has as many bits as are needed to reach back to
// the chunk's start from the current position, at least 4 and at most 12.
// Every chunk stands for 4096 bytes of output; one that decodes to fewer bytes
// and is followed by another chunk is padded with zeros to 4096.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace data_recovery::fs_ntfs {

// The output one chunk stands for.
inline constexpr std::size_t kLznt1ChunkSize = 4096;

// Why a stream was rejected; the position is the byte offset in the input of
// the chunk header or item that was malformed.
enum class Lznt1Fault : std::uint8_t {
  BadSignature,          // a chunk header whose bits 12-14 are not 0b011
  TruncatedChunk,        // a chunk whose stored size runs past the end of the input
  TruncatedHeader,       // a single non-zero byte where a chunk header should start
  TruncatedReference,    // a back reference cut in half by the end of its chunk
  ReferenceBeforeStart,  // a back reference reaching before the chunk's first byte
  ChunkTooLong,          // a chunk decoding to more than 4096 bytes
};

struct Lznt1Error {
  Lznt1Fault fault = Lznt1Fault::BadSignature;
  std::size_t position = 0;
  bool operator==(const Lznt1Error&) const = default;
};

[[nodiscard]] std::string_view lznt1_fault_name(Lznt1Fault fault);

// Decodes every chunk of `input` and appends the result to `output`, but never
// more than `max_append` bytes: chunks past that point are still decoded and
// checked, their bytes are dropped. An empty input appends nothing. Fails on the
// first malformed chunk; `output` may then hold part of the result.
[[nodiscard]] std::expected<void, Lznt1Error> lznt1_decompress(std::span<const std::uint8_t> input,
                                                               std::vector<std::uint8_t>& output,
                                                               std::size_t max_append = SIZE_MAX);

}  // namespace data_recovery::fs_ntfs
