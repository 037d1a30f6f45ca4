// The whole exFAT walk over an in-memory volume made from the input: the boot
// sector, the breadth-first directory walk and the data of the first entries.
// Every parent must be the position of a listed directory, no position may be
// listed twice, and an entry's data must be exactly its declared length, with
// its missing ranges inside it. The streaming reader, which keeps no cluster
// list, must deliver the same bytes, missing ranges and gap.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_walk.hpp"
#include "data_recovery/fs_exfat/entry_data.hpp"

namespace {

class CollectingSink final : public data_recovery::core::DataSink {
 public:
  std::span<std::uint8_t> block() override { return block_; }
  bool put(std::size_t n) override {
    bytes.insert(bytes.end(), block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(n));
    return true;
  }
  std::vector<std::uint8_t> bytes;

 private:
  std::array<std::uint8_t, 1000> block_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  const auto boot = fs_exfat::read_boot_sector(source, 0);
  if (!boot) return 0;
  const auto scan = fs_exfat::scan_exfat_vfs(source, *boot, 0);
  if (!scan) return 0;
  const auto* entries = &scan->entries;
  std::set<std::uint64_t> directories, positions;
  for (const auto& e : *entries) {
    if (e.is_directory) directories.insert(e.entry_offset);
    if (!positions.insert(e.entry_offset).second) std::abort();
  }
  for (const auto& e : *entries) {
    if (e.parent && !directories.contains(*e.parent)) std::abort();
  }
  const std::size_t sample = std::min<std::size_t>(entries->size(), 8);
  for (std::size_t i = 0; i < sample; ++i) {
    const auto& e = (*entries)[i];
    const auto state = e.is_deleted ? fs_exfat::EntryState::Deleted : fs_exfat::EntryState::Live;
    const auto data =
        fs_exfat::read_entry_data(source, *boot, 0, e.first_cluster, e.data_length, e.no_fat_chain, state);
    CollectingSink sink;
    const auto gaps =
        fs_exfat::read_entry_data_to(source, *boot, 0, e.first_cluster, e.data_length, e.no_fat_chain, sink, state);
    if (gaps.has_value() != data.has_value()) std::abort();
    if (!data) continue;
    if (sink.bytes != data->bytes || gaps->missing != data->missing || gaps->gap != data->gap) std::abort();
    if (data->bytes.size() != e.data_length) std::abort();
    for (const auto& range : data->missing) {
      if (range.length == 0 || range.offset > e.data_length || range.length > e.data_length - range.offset)
        std::abort();
    }
  }
  return 0;
}
