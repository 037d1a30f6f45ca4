// The RIFF chunk walk of WAV, AVI and WebP.
#include "walk_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery::file_carver::detail;
  return fuzz_walks(data, size, {wav_size, avi_size, webp_size});
}
