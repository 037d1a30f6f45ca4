// The MIDI chunk walk, over a source made of the input, from its first byte and
// from a byte further in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../src/structure_walks.hpp"
#include "data_recovery/core/block_source.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{size / 2}}) {
    const auto found = file_carver::detail::midi_size(source, start);
    // A size is never 0 and never beyond the limit every walk keeps.
    if (found && (*found == 0 || *found > file_carver::detail::kWalkLimit)) std::abort();
  }
  return 0;
}
