// The ZIP entry walk and the MP4 brand test that name a carved container's
// subtype, over the input as the carved bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "../src/structure_walks.hpp"
#include "data_recovery/file_carver/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::file_carver;
  const std::span<const std::uint8_t> bytes(data, size);
  // A rule names nothing or a subtype of its own row.
  const auto check = [](std::string_view name, std::string_view parent) {
    if (name.empty()) return;
    const auto* subtype = find_subtype(name);
    if (subtype == nullptr || subtype->parent != parent) std::abort();
  };
  check(detail::zip_subtype(bytes), "ZIP");
  check(detail::mp4_subtype(bytes), "MP4");
  return 0;
}
