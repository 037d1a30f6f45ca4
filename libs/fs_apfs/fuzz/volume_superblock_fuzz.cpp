// The volume superblock parser: the first byte chooses the block size (including
// sizes no container allows), the rest is the block, parsed as given and with its
// check value made to match.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data_recovery/fs_apfs/superblock.hpp"

using namespace data_recovery;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint32_t block_size = data[0] <= 16 ? std::uint32_t{1} << data[0] : data[0] * 3u;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  for (int pass = 0; pass < 2; ++pass) {
    const auto parsed = fs_apfs::ApfsVolumeSuperblock::parse(bytes, block_size);
    (void)(parsed ? parsed->root_tree_block : parsed.error().display().size());
    if (pass == 0 && bytes.size() >= block_size && block_size >= 8) {
      const std::uint64_t sum = fs_apfs::fletcher64(std::span<const std::uint8_t>(bytes).first(block_size));
      for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
  }
  return 0;
}
