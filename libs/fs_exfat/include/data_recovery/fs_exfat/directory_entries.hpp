#pragma once
// exFAT directory entry sets (Microsoft's exFAT file system reference,
// sections 6 and 7.4-7.7): a File directory entry (0x85, or 0x05 deleted), its
// Stream Extension (0xC0 / 0x40) and File Name entries (0xC1 / 0x41), in
// 32-byte slots.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace data_recovery::fs_exfat {

inline constexpr std::size_t kDirectorySlotSize = 32;

// One decoded file entry set.
struct ExFatEntry {
  std::uint64_t entry_offset = 0;       // absolute position of the File directory entry; the entry's id
  std::optional<std::uint64_t> parent;  // the containing directory's entry_offset; absent in the root
  std::string name;                     // UTF-8; unpaired surrogates become U+FFFD
  std::uint32_t first_cluster = 0;
  std::uint64_t data_length = 0;
  bool is_directory = false;
  bool is_deleted = false;
  bool no_fat_chain = false;
  std::optional<std::uint64_t> created;  // packed exFAT timestamps, kept raw
  std::optional<std::uint64_t> modified;
  std::optional<std::uint64_t> accessed;
  bool operator==(const ExFatEntry&) const = default;
};

// Decodes the file entry sets of a directory's bytes in slot order; the
// entry_offset of each is `base` plus its slot position. Never fails: the
// end-of-directory slot, a truncated set or an offset past 64 bits ends the
// parse, and a set without a stream extension is skipped whole.
[[nodiscard]] std::vector<ExFatEntry> parse_directory_entries(std::span<const std::uint8_t> bytes, std::uint64_t base);

}  // namespace data_recovery::fs_exfat
