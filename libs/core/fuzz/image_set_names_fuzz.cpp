// Reading arbitrary text as a split part's or an EWF segment's name, and
// arbitrary bytes as a segment header: a parsed split name gives its own name
// back, and nothing reads outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "data_recovery/core/image_set_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = data_recovery::core;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto name = core::parse_split_name(text)) {
    if (core::split_part_name(*name, name->index) != text) std::abort();
    if (auto next = core::split_part_name(*name, name->index + 1)) {
      const auto again = core::parse_split_name(*next);
      if (!again || again->index != name->index + 1 || again->prefix != name->prefix) std::abort();
    }
  }
  if (const auto next = core::next_ewf_segment_name(text); next && next->size() != text.size()) std::abort();
  const std::span<const std::uint8_t> bytes(data, size);
  (void)core::ewf_segment_number(bytes);
  (void)core::has_ewf_signature(bytes);
  (void)core::has_lvf_signature(bytes);
  (void)core::has_ewf2_signature(bytes);
  return 0;
}
