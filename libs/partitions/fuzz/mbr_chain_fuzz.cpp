// The whole listing over arbitrary bytes as a disk of 512-byte sectors: the
// MBR, its logical chain (loops, links out of range), a GPT if one is there,
// the file-system probes, then the lost-volume search over every sector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/partitions/lost_volumes.hpp"
#include "data_recovery/partitions/partition_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace data_recovery;
  const core::MemoryBlockSource source(std::vector<std::uint8_t>(data, data + size));
  const auto table = partitions::read_partition_table(source, 512);
  if (!table) {
    if (table.error().display().empty()) std::abort();
    return 0;
  }
  for (const auto& p : table->partitions) {
    if (p.sector_count == 0) std::abort();  // entries of length 0 are skipped
  }
  std::uint64_t previous = 0;
  for (const auto& row : table->layout) {
    if (row.first_sector < previous) std::abort();  // the layout is sorted
    previous = row.first_sector;
  }
  const auto found = partitions::find_lost_volumes(source, *table, {true, 512});
  if (!found) std::abort();  // a memory source never fails a read inside it
  for (const auto& v : found->volumes) {
    if (v.start >= size) std::abort();
    if (v.overlaps && *v.overlaps > table->partitions.size()) std::abort();
  }
  return 0;
}
