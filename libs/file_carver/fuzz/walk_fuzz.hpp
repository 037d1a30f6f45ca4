#pragma once
// The body every structure-walk fuzz target shares: each size rule runs over
// a source made of the input, from its first byte and from a byte further in.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "../src/structure_walks.hpp"
#include "data_recovery/core/block_source.hpp"
#include "data_recovery/file_carver/formats.hpp"

inline int fuzz_walks(const std::uint8_t* data, std::size_t size,
                      std::initializer_list<data_recovery::file_carver::SizeRule> rules) {
  using namespace data_recovery;
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  for (const auto rule : rules) {
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{size / 2}}) {
      const auto found = rule(source, start);
      // A size is never 0, never beyond the limit every walk keeps, and the
      // walk has seen every byte it claims, so the file lies inside the source.
      if (found && (*found == 0 || *found > file_carver::detail::kWalkLimit)) std::abort();
      if (found && *found > size - start) std::abort();
    }
  }
  return 0;
}
