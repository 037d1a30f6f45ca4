#pragma once
// The names of the files that together hold one image, and the few header
// bytes that say a file's place in such a set. Pure functions over text and
// bytes, so that they can be tested and fuzzed apart from any file.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace data_recovery::core {

// A file name read as one part of a split raw set: `prefix` followed by a
// numbered suffix ("disk.001", "disk.000") or a lettered one ("xaa", "xab").
struct SplitName {
  std::string prefix;       // everything before the suffix, the dot included
  std::uint64_t index = 0;  // the suffix's value: 1 for ".001", 1 for "ab"
  std::size_t width = 0;    // digits or letters in the suffix
  bool lettered = false;    // "aa".."zz" rather than digits
  friend bool operator==(const SplitName&, const SplitName&) = default;
};

// Reads a file name as a split part: a dot and three to six digits at the
// end, or two lower-case letters ending a name of at least three characters.
// Anything else is not a split name.
[[nodiscard]] std::optional<SplitName> parse_split_name(std::string_view file_name);

// The name of part `index` of the set `name` belongs to, or nothing when the
// index does not fit the suffix's width.
[[nodiscard]] std::optional<std::string> split_part_name(const SplitName& name, std::uint64_t index);

// The name of the EWF segment after `file_name` (".E01" -> ".E02", ".E99" ->
// ".EAA", ".EZZ" -> ".FAA", likewise for ".s01", ".L01" and lower case), or
// nothing when the name has no segment extension or the last one is reached.
[[nodiscard]] std::optional<std::string> next_ewf_segment_name(std::string_view file_name);

// The segment number an EWF (version 1) segment file's header records, from
// its first 13 bytes: the signature ("EVF" or "LVF", then 09 0D 0A FF 00), a
// 01 byte, the number (16 bits, little-endian) and 00 00. Nothing when the
// bytes are not such a header.
[[nodiscard]] std::optional<std::uint16_t> ewf_segment_number(std::span<const std::uint8_t> header);

// True when `first_bytes` begin with the signature of an EWF image of a disk
// ("EVF" 09 0D 0A FF 00); a logical evidence file ("LVF") is not one.
[[nodiscard]] bool has_ewf_signature(std::span<const std::uint8_t> first_bytes);
// True when they begin with the signature of a logical evidence file (L01).
[[nodiscard]] bool has_lvf_signature(std::span<const std::uint8_t> first_bytes);
// True when they begin with the signature of version 2 of the format (Ex01,
// "EVF2" 0D 0A 81 00), which the libewf we build with cannot read.
[[nodiscard]] bool has_ewf2_signature(std::span<const std::uint8_t> first_bytes);

}  // namespace data_recovery::core
