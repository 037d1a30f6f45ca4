// ELF sizing by its headers (System V ABI, "Object Files"): the file ends at
// the furthest of the ELF header, the program and section header tables, the
// segments' file images and the sections that take file space (all but
// SHT_NOBITS). 32- and 64-bit classes, either byte order.

#include <algorithm>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kHeader64 = 64;
constexpr std::uint32_t kNoBits = 8;

// Where the fields of one class sit.
struct Layout {
  std::uint64_t header;  // e_ehsize
  std::size_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  std::uint64_t ph_size, sh_size;
  std::size_t p_offset, p_filesz, sh_type, sh_offset, sh_size_at;
  bool wide;  // offsets and sizes are 64-bit
};
constexpr Layout kElf32{52, 28, 32, 40, 42, 44, 46, 48, 32, 40, 4, 16, 4, 16, 20, false};
constexpr Layout kElf64{64, 32, 40, 52, 54, 56, 58, 60, 56, 64, 8, 32, 4, 24, 32, true};

// Reads integers of the file's byte order through the bounds-checked view.
struct Fields {
  core::ByteView view;
  bool big;
  bool wide;
  [[nodiscard]] std::uint64_t u16(std::size_t at) const { return (big ? view.u16_be(at) : view.u16(at)).value_or(0); }
  [[nodiscard]] std::uint64_t u32(std::size_t at) const { return (big ? view.u32_be(at) : view.u32(at)).value_or(0); }
  [[nodiscard]] std::uint64_t word(std::size_t at) const {
    if (!wide) return u32(at);
    return (big ? view.u64_be(at) : view.u64(at)).value_or(0);
  }
};

// The end of a table of `count` entries of `entry` bytes at `offset`, with
// the furthest end of what its entries point to; nothing when a value
// overflows or passes the limit.
template <typename EntryEnd>
std::optional<std::uint64_t> table_end(const core::BlockSource& source, std::uint64_t start, std::uint64_t offset,
                                       std::uint64_t entry, std::uint64_t count, EntryEnd entry_end) {
  if (count == 0) return 0;
  const auto end = core::checked_mul_add(entry, count, offset);
  if (!end || *end > kWalkLimit) return std::nullopt;
  const auto table = read_exactly(source, start + offset, *end - offset);
  if (!table) return std::nullopt;
  std::uint64_t furthest = *end;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto one = entry_end(core::ByteView(*table)
                                   .sub(static_cast<std::size_t>(i * entry), static_cast<std::size_t>(entry))
                                   .value_or(core::ByteView{}));
    if (!one || *one > kWalkLimit) return std::nullopt;
    furthest = std::max(furthest, *one);
  }
  return furthest;
}

}  // namespace

std::optional<std::uint64_t> elf_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head =
      read_exactly(source, start, std::min<std::uint64_t>(kHeader64, source.size() - std::min(start, source.size())));
  if (!head || head->size() < kElf32.header) return std::nullopt;
  const core::ByteView view(*head);
  const std::uint8_t cls = view.u8(4).value_or(0);
  const std::uint8_t order = view.u8(5).value_or(0);
  if ((cls != 1 && cls != 2) || (order != 1 && order != 2) || view.u8(6) != 1) return std::nullopt;
  const Layout& at = cls == 1 ? kElf32 : kElf64;
  if (head->size() < at.header) return std::nullopt;
  const Fields f{view, order == 2, at.wide};
  if (f.u32(20) != 1 || f.u16(at.ehsize) != at.header) return std::nullopt;
  const std::uint64_t phnum = f.u16(at.phnum);
  const std::uint64_t shnum = f.u16(at.shnum);
  // A header with neither table describes nothing to carve.
  if (phnum == 0 && shnum == 0) return std::nullopt;
  if ((phnum != 0 && f.u16(at.phentsize) != at.ph_size) || (shnum != 0 && f.u16(at.shentsize) != at.sh_size)) {
    return std::nullopt;
  }
  const bool big = f.big;
  const bool wide = f.wide;
  const auto segments = table_end(source, start, f.word(at.phoff), at.ph_size, phnum,
                                  [&](core::ByteView e) -> std::optional<std::uint64_t> {
                                    const Fields p{e, big, wide};
                                    return core::checked_add(p.word(at.p_offset), p.word(at.p_filesz));
                                  });
  const auto sections = table_end(source, start, f.word(at.shoff), at.sh_size, shnum,
                                  [&](core::ByteView e) -> std::optional<std::uint64_t> {
                                    const Fields s{e, big, wide};
                                    if (s.u32(at.sh_type) == kNoBits) return 0;
                                    return core::checked_add(s.word(at.sh_offset), s.word(at.sh_size_at));
                                  });
  if (!segments || !sections) return std::nullopt;
  return std::max({at.header, *segments, *sections});
}

}  // namespace data_recovery::file_carver::detail
