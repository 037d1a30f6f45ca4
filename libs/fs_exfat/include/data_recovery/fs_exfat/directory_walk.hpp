#pragma once
// Listing one exFAT directory and walking the whole directory tree
// breadth-first from the root directory, deleted entry sets included.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/fs_exfat/boot_sector.hpp"
#include "data_recovery/fs_exfat/directory_entries.hpp"
#include "data_recovery/fs_exfat/error.hpp"

namespace data_recovery::fs_exfat {

// A directory without a data length and with NoFatChain set is read for at
// most this many consecutive clusters: nothing else says where it ends.
inline constexpr std::uint32_t kUnsizedContiguousDirectoryClusters = 1'000;

// At most this many directories below the root are taken from the walk's
// queue (those whose listing fails included). With no visited set, this limit
// is what ends a walk through a directory cycle.
inline constexpr std::size_t kMaxDirectoriesVisited = 1'001;

// Reads one directory's bytes and decodes its entry sets. With a data length
// the bytes are those of read_entry_data; without one, clusters are gathered
// until an end-of-directory slot, an invalid cluster, an empty read, the end of
// the cluster list or the bytes the source holds from the heap on. Each
// entry_offset is the true position of its slot, also in a fragmented
// directory. Fails with the errors of read_fat_chain, read_entry_data or Read.
[[nodiscard]] std::expected<std::vector<ExFatEntry>, ExFatError> list_directory(const core::BlockSource& source,
                                                                                const ExFatBootSector& boot,
                                                                                std::uint64_t volume_offset,
                                                                                std::uint32_t first_cluster,
                                                                                std::uint64_t data_length,
                                                                                bool no_fat_chain);

// Lists the root directory, then every live subdirectory breadth-first, up to
// kMaxDirectoriesVisited of them. Root entries have no parent; every other
// entry has its directory's entry_offset as parent. Deleted directories are
// listed but not entered. Fails only when the root directory cannot be listed;
// a subdirectory that cannot be listed is skipped.
[[nodiscard]] std::expected<std::vector<ExFatEntry>, ExFatError> scan_exfat_vfs(const core::BlockSource& source,
                                                                                const ExFatBootSector& boot,
                                                                                std::uint64_t volume_offset);

}  // namespace data_recovery::fs_exfat
