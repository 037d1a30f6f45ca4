/*
 * Works with the file names of multi-part images and recognises EWF files by their leading bytes.
 * For split raw images, parse_split_name takes a name apart into prefix, index and width, and
 * split_part_name builds the name of another part from these; EWF names follow a different
 * sequence, which next_ewf_segment_name steps through. Everything here works on names and bytes
 * passed in and opens no file.
 */
#include "data_recovery/core/image_set_names.hpp"

#include <array>

#include "data_recovery/core/byte_view.hpp"

namespace data_recovery::core {

namespace {

constexpr std::array<std::uint8_t, 5> kSignatureTail{0x09, 0x0d, 0x0a, 0xff, 0x00};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

bool has_signature(std::span<const std::uint8_t> bytes, std::string_view lead) {
  const ByteView view(bytes);
  return view.starts_with_at(0, lead) && view.starts_with_at(3, kSignatureTail);
}

}  // namespace

std::optional<SplitName> parse_split_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view digits = file_name.substr(dot + 1);
    // Digits are tried before letters: "disk.001" gives prefix "disk.", index 1 and width 3. The
    // limit of six digits also keeps the value small.
    bool all_digits = digits.size() >= 3 && digits.size() <= 6;
    for (const char c : digits) all_digits = all_digits && is_digit(c);
    if (all_digits) {
      std::uint64_t value = 0;
      for (const char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
      return SplitName{std::string(file_name.substr(0, dot + 1)), value, digits.size(), false};
    }
  }
  // Two lower-case letters count in base 26, so "xab" gives prefix "x" and index 1. "image.dd"
  // matches too, with index 81, so a result alone does not prove that the file is part of a set.
  if (file_name.size() >= 3 && is_lower(file_name[file_name.size() - 2]) && is_lower(file_name.back())) {
    const auto high = static_cast<std::uint64_t>(file_name[file_name.size() - 2] - 'a');
    const auto low = static_cast<std::uint64_t>(file_name.back() - 'a');
    return SplitName{std::string(file_name.substr(0, file_name.size() - 2)), high * 26 + low, 2, true};
  }
  return std::nullopt;
}

std::optional<std::string> split_part_name(const SplitName& name, std::uint64_t index) {
  std::string suffix(name.width, '0');
  const std::uint64_t base = name.lettered ? 26 : 10;
  const char zero = name.lettered ? 'a' : '0';
  std::uint64_t rest = index;
  for (std::size_t i = name.width; i-- > 0;) {
    suffix[i] = static_cast<char>(zero + static_cast<char>(rest % base));
    rest /= base;
  }
  // What is left over does not fit the width: index 1000 has no three-digit name, while lettered
  // index 27 becomes "bb".
  if (rest != 0) return std::nullopt;
  return name.prefix + suffix;
}

std::optional<std::string> next_ewf_segment_name(std::string_view file_name) {
  if (file_name.size() < 4 || file_name[file_name.size() - 4] != '.') return std::nullopt;
  std::string name(file_name);
  char& first = name[name.size() - 3];
  char& middle = name[name.size() - 2];
  char& last = name[name.size() - 1];
  // The first letter's case applies to the whole extension, and mixed case is rejected. The order
  // runs E01 to E99, EAA to EZZ, then FAA, and ends after ZZZ.
  const bool upper = is_upper(first);
  if (!upper && !is_lower(first)) return std::nullopt;
  const char a = upper ? 'A' : 'a';
  const char z = upper ? 'Z' : 'z';
  if (is_digit(middle) && is_digit(last)) {
    const int number = (middle - '0') * 10 + (last - '0');
    if (number == 0) return std::nullopt;
    if (number < 99) {
      middle = static_cast<char>('0' + (number + 1) / 10);
      last = static_cast<char>('0' + (number + 1) % 10);
    } else {
      middle = a;
      last = a;
    }
    return name;
  }
  const auto letter = [&](char c) { return c >= a && c <= z; };
  if (!letter(middle) || !letter(last)) return std::nullopt;
  if (last != z) {
    ++last;
  } else if (middle != z) {
    ++middle;
    last = a;
  } else if (first != z) {
    ++first;
    middle = a;
    last = a;
  } else {
    return std::nullopt;
  }
  return name;
}

std::optional<std::uint16_t> ewf_segment_number(std::span<const std::uint8_t> header) {
  const ByteView view(header);
  if (!has_signature(header, "EVF") && !has_signature(header, "LVF")) return std::nullopt;
  const auto start = view.u8(8);
  const auto number = view.u16(9);
  const auto end = view.u16(11);
  // The number counts only if the byte before it is 1 and the two bytes after it are 0.
  if (!start || !number || !end || *start != 1 || *end != 0) return std::nullopt;
  return number;
}

bool has_ewf_signature(std::span<const std::uint8_t> first_bytes) { return has_signature(first_bytes, "EVF"); }
bool has_lvf_signature(std::span<const std::uint8_t> first_bytes) { return has_signature(first_bytes, "LVF"); }
// This signature has '2' at offset 3, where the older one has 0x09, so no file matches both.
bool has_ewf2_signature(std::span<const std::uint8_t> first_bytes) {
  constexpr std::array<std::uint8_t, 8> kEvf2{'E', 'V', 'F', '2', 0x0d, 0x0a, 0x81, 0x00};
  return ByteView(first_bytes).starts_with_at(0, kEvf2);
}

}  // namespace data_recovery::core
