// The JPEG marker walk, alone and shared: a walk that shares its steps with
// the candidates before it gives each candidate the size its own walk gives,
// whatever order they come in.
#include "walk_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  using namespace data_recovery::file_carver::detail;
  fuzz_walks(data, size, {jpeg_size});
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  // The first starts of image in the input, forward, then backward.
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i + 1 < size && starts.size() < 64; ++i) {
    if (data[i] == 0xFF && data[i + 1] == 0xD8) starts.push_back(i);
  }
  WalkMemo memo;
  for (const auto start : starts) {
    if (jpeg_size_shared(source, start, memo) != jpeg_size(source, start)) std::abort();
  }
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    if (jpeg_size_shared(source, *it, memo) != jpeg_size(source, *it)) std::abort();
  }
  return 0;
}
