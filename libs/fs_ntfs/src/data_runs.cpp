#include "data_recovery/fs_ntfs/data_runs.hpp"

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"

namespace data_recovery::fs_ntfs {

namespace {
NtfsError data_run_error(std::size_t base_offset, std::size_t position) {
  // Positions are bounded by the run-list length; base_offset is a record
  // offset, so the sum stays far below the machine word's limit.
  return NtfsError{ntfs_errors::InvalidDataRun{base_offset + position}};
}
}  // namespace

std::expected<std::vector<DataRun>, NtfsError> parse_data_runs(std::span<const std::uint8_t> bytes,
                                                               std::size_t base_offset) {
  const core::ByteView view(bytes);
  std::vector<DataRun> runs;
  std::size_t q = 0;
  std::int64_t lcn = 0;
  std::uint64_t next_vcn = 0;
  // Each pair consumes at least one byte, so the loop ends within bytes.size() steps.
  while (true) {
    const auto header = view.u8(q);
    if (!header) return std::unexpected(data_run_error(base_offset, q));  // no terminator
    if (*header == 0) return runs;
    const std::size_t a = *header & 0x0F;
    const std::size_t b = *header >> 4;
    if (a < 1 || a > 8 || b > 8) return std::unexpected(data_run_error(base_offset, q));
    const auto length = view.uint_le(q + 1, a);
    const auto offset = b > 0 ? view.uint_le(q + 1 + a, b) : std::optional<std::uint64_t>(0);
    if (!length || !offset) return std::unexpected(data_run_error(base_offset, q));

    DataRun run;
    run.length = *length;
    if (b > 0) {
      std::uint64_t raw = *offset;
      // Sign-extend a b-byte two's-complement value to 64 bits.
      if (b < 8 && (raw >> (8 * b - 1)) & 1) raw |= ~std::uint64_t{0} << (8 * b);
      const auto delta = static_cast<std::int64_t>(raw);
      std::int64_t sum = 0;
      if (__builtin_add_overflow(lcn, delta, &sum)) {
        return std::unexpected(data_run_error(base_offset, q + 1 + a + b));
      }
      lcn = sum;
      run.lcn = lcn;
    }
    run.vcn = next_vcn;
    const auto after = core::checked_add(next_vcn, run.length);
    if (!after) return std::unexpected(NtfsError{ntfs_errors::OffsetOverflow{}});
    next_vcn = *after;
    runs.push_back(run);
    q += 1 + a + b;
  }
}

}  // namespace data_recovery::fs_ntfs
