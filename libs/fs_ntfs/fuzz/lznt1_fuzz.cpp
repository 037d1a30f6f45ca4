// The LZNT1 decoder over arbitrary bytes, once whole and once with an append
// limit taken from the first input byte; both must agree on success and on the
// bytes they share.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/fs_ntfs/lznt1.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ntfs = data_recovery::fs_ntfs;
  const std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> whole;
  const auto full = ntfs::lznt1_decompress(input, whole);
  const std::size_t limit = size == 0 ? 0 : std::size_t{data[0]} * 97;
  std::vector<std::uint8_t> limited;
  const auto part = ntfs::lznt1_decompress(input, limited, limit);
  if (full.has_value() != part.has_value()) std::abort();
  if (full) {
    if (limited.size() != std::min(limit, whole.size())) std::abort();
    if (!std::equal(limited.begin(), limited.end(), whole.begin())) std::abort();
    // Every chunk but the last yields 4096 bytes, the last at most 4096.
    if (whole.size() > (size / 3 + 1) * ntfs::kLznt1ChunkSize) std::abort();
  }
  return 0;
}
