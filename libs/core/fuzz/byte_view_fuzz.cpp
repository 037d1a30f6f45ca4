// Every accessor of the byte view at positions chosen by the input itself.
#include <cstddef>
#include <cstdint>

#include "data_recovery/core/byte_view.hpp"

// Treats the input as both the viewed bytes and a list of (position, width) pairs; no value is
// compared, so only a crash or sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const data_recovery::core::ByteView view({data, size});
  std::uint64_t sink = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::size_t at = data[i];
    // Widths run 0 to 9, so uint_le also meets 0 and 9, which it refuses.
    const std::size_t width = data[i + 1] % 10;
    sink += view.u8(at).value_or(0) + view.u16(at).value_or(0) + view.u32(at).value_or(0) + view.u64(at).value_or(0) +
            view.u32_be(at).value_or(0) + view.uint_le(at, width).value_or(0);
    if (auto sub = view.sub(at, width)) sink += sub->size();
    if (auto region = view.fixed<8>(at)) sink += region->u64<0>() + region->u8<7>() + region->view().size();
  }
  return sink == 0xdeadbeef ? 0 : 0;
}
