// The PNG chunk walk.
#include "walk_fuzz.hpp"

// Aborts if png_size claims zero bytes or more than remain past its start.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::file_carver::detail;
  return fuzz_walks(data, size, {png_size});
}
