// parse_directory_entries over arbitrary directory bytes: every entry lies on a
// slot inside the bytes, in increasing order, and its name is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  constexpr std::uint64_t kBase = 0x10000;
  const auto entries = fs_exfat::parse_directory_entries(std::span<const std::uint8_t>(data, size), kBase);
  std::uint64_t previous = 0;
  for (const auto& e : entries) {
    const std::uint64_t p = e.entry_offset - kBase;
    if (e.entry_offset < kBase || p % 32 != 0 || p + 64 > size || (previous != 0 && e.entry_offset <= previous)) {
      std::abort();
    }
    if (e.parent || !core::is_valid_utf8(e.name)) std::abort();
    previous = e.entry_offset;
  }
  return 0;
}
