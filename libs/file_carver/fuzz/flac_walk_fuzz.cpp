// The FLAC metadata and frame walk with its CRC-8 and CRC-16 checks.
#include "walk_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::file_carver::detail;
  return fuzz_walks(data, size, {flac_size});
}
