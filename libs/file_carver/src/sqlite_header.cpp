// SQLite 3 sizing by its database header (the 100-byte header of the SQLite
// file format, big-endian): the page size at 16 (1 meaning 65536) times the
// in-header database size at 28, which is valid only when the
// version-valid-for number at 92 equals the change counter at 24.

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {
constexpr std::uint64_t kHeader = 100;
}  // namespace

std::optional<std::uint64_t> sqlite_size(const core::BlockSource& source, std::uint64_t start) {
  const auto head = read_exactly(source, start, kHeader);
  if (!head) return std::nullopt;
  const core::ByteView view(*head);
  if (!view.starts_with_at(0, std::string_view("SQLite format 3\0", 16))) return std::nullopt;
  const std::uint32_t raw_page = view.u16_be(16).value_or(0);
  const std::uint64_t page = raw_page == 1 ? 65'536 : raw_page;
  if (page < 512 || (page & (page - 1)) != 0) return std::nullopt;
  // File format versions 1 (rollback journal) and 2 (write-ahead log); the
  // payload fractions are fixed at 64, 32 and 32.
  const std::uint8_t write_version = view.u8(18).value_or(0);
  const std::uint8_t read_version = view.u8(19).value_or(0);
  if (write_version < 1 || write_version > 2 || read_version < 1 || read_version > 2) return std::nullopt;
  if (view.u8(21) != 64 || view.u8(22) != 32 || view.u8(23) != 32) return std::nullopt;
  const std::uint32_t pages = view.u32_be(28).value_or(0);
  if (pages == 0 || view.u32_be(24) != view.u32_be(92)) return std::nullopt;
  const auto size = core::checked_mul<std::uint64_t>(page, pages);
  if (!size || *size > kWalkLimit) return std::nullopt;
  return size;
}

}  // namespace data_recovery::file_carver::detail
