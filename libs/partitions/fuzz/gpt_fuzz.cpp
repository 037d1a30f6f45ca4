// The GPT reader over arbitrary bytes, with 512- and 4096-byte sectors: either
// an error with a text, or headers and entries that hold what parse promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/gpt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  for (const std::uint32_t ss : {512U, 4096U}) {
    const auto gpt = partitions::read_gpt(source, ss);
    if (!gpt) {
      if (gpt.error().display().empty()) std::abort();
      continue;
    }
    if (gpt->header.entry_array_bytes() > size) std::abort();
    for (const auto& e : gpt->entries) {
      if (e.first_lba > e.last_lba || e.index >= gpt->header.entry_count) std::abort();
    }
  }
  return 0;
}
