#pragma once
// Where a file's first byte lies on the disk, for tests that make the sectors
// under a file unreadable: the first cluster of its first allocated run.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/entry_data.hpp"
#include "data_recovery/fs_ntfs/attribute_list.hpp"
#include "data_recovery/fs_ntfs/boot_sector.hpp"

namespace data_recovery::test {

// `mode` is "ntfs" or "exfat" (the id is the file's record number, or its
// entry set's position); a carved file's id is its offset, answered as is.
inline std::uint64_t first_byte_on_disk(const core::BlockSource& source, const std::string& mode, std::uint64_t id) {
  if (mode == "ntfs") {
    const auto boot = fs_ntfs::read_boot_sector(source, 0);
    const auto layout = fs_ntfs::MftLayout::read(source, *boot, 0);
    const auto record = layout.read_record(source, id);
    const auto stream = fs_ntfs::gather_unnamed_data(source, *boot, 0, *record, id,
                                                     [&](std::uint64_t n) { return layout.read_record(source, n); });
    for (const auto& run : stream->runs) {
      if (run.lcn) return static_cast<std::uint64_t>(*run.lcn) * boot->cluster_size();
    }
    ADD_FAILURE() << "no allocated run";
    return 0;
  }
  if (mode == "exfat") {
    const auto boot = fs_exfat::read_boot_sector(source, 0);
    const auto entry = fs_exfat::read_entry_set_at(source, *boot, 0, id);
    return *boot->cluster_offset(0, (*entry)->first_cluster);
  }
  return id;
}

}  // namespace data_recovery::test
