// The whole carve over a source made of the input, with small chunks so that
// chunk edges, overlaps and re-scans come up in short inputs. The first byte
// picks the chunking; the rest is the source.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/file_carver/carver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  if (size == 0) return 0;
  const std::uint64_t chunk = 32 + (data[0] & 0x3F) * 8;                       // 32 .. 536, above every overlap
  const std::uint64_t overlap = (data[0] >> 6) == 0 ? 0 : 8 * (data[0] >> 6);  // 0, 8, 16, 24
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data + 1, data + size));
  for (const file_carver::CarveOptions& options :
       {file_carver::CarveOptions{chunk, overlap, {}}, file_carver::CarveOptions{}}) {
    auto files = file_carver::carve_source(source, options);
    if (!files) std::abort();  // a memory source never fails a chunk read
    for (std::size_t i = 0; i < files->size(); ++i) {
      const auto& f = (*files)[i];
      // Every listed file lies inside the source and is not empty.
      if (f.size == 0 || f.offset >= source.size() || f.size > source.size() - f.offset) std::abort();
      // No file starts inside one listed before it: that one holds it.
      for (std::size_t j = 0; j < i; ++j) {
        const auto& before = (*files)[j];
        if (f.offset >= before.offset && f.offset - before.offset < before.size) std::abort();
      }
    }
  }
  return 0;
}
