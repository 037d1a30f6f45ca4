// The container superblock parser and its two-step read over arbitrary bytes,
// once as given and once with the check value made to match, so that the
// fields after the checksum are reached too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/fs_apfs/superblock.hpp"

using namespace data_recovery;

namespace {

void check(const std::vector<std::uint8_t>& bytes) {
  const auto parsed = fs_apfs::ApfsContainerSuperblock::parse(bytes);
  if (parsed && parsed->fs_oids.size() > parsed->max_file_systems) std::abort();
  (void)(parsed ? parsed->block_count : parsed.error().display().size());
  const core::MemoryBlockSource source(bytes);
  const auto read = fs_apfs::read_container_superblock(source, 0);
  if (read && read->block_size > bytes.size()) std::abort();
  (void)(read ? read->block_count : read.error().display().size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  check(bytes);
  const auto block_size = core::ByteView(bytes).u32(36);
  if (block_size && fs_apfs::is_valid_block_size(*block_size) && bytes.size() >= *block_size) {
    const std::uint64_t sum = fs_apfs::fletcher64(std::span<const std::uint8_t>(bytes).first(*block_size));
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(sum >> (8 * i));
    check(bytes);
  }
  return 0;
}
