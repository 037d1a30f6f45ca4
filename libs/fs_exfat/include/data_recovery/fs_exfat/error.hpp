#pragma once
// The one error type of the exFAT reader. Its display text is the message the
// user sees; the commands return it unchanged.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/read_error.hpp"

namespace data_recovery::fs_exfat {

namespace exfat_errors {
// A read from the source failed; the read error is carried unchanged.
struct Read {
  core::ReadError error;
  // What was being read ("FAT entry of cluster 7"), shown after the read
  // error in parentheses; empty for none.
  std::string context;
};
// Bytes 3..10 of the boot sector are not "EXFAT   ".
struct InvalidOemId {
  std::array<std::uint8_t, 8> bytes{};
};
// The u16 at offset 510 is not 0xAA55.
struct InvalidBootSignature {
  std::uint16_t value = 0;
};
struct InvalidBytesPerSectorShift {
  std::uint8_t shift = 0;
};
// The sectors-per-cluster shift that makes the cluster larger than 32 MiB.
struct InvalidSectorsPerClusterShift {
  std::uint8_t shift = 0;
};
// A cluster number outside 2..cluster_count+1 where data had to be read. Held
// in 64 bits because the end of a contiguous run (cluster_count + 2) can pass
// the 32-bit range on a corrupt volume.
struct InvalidCluster {
  std::uint64_t cluster = 0;
  // Where the cluster was needed, shown after the number in parentheses; empty
  // for none.
  std::string context;
};
// A read delivered fewer bytes than asked for.
struct UnexpectedEof {
  std::string context;  // as for Read
};
struct OffsetOverflow {};
// An entry declares more data than the source holds from the cluster heap on;
// refused before anything is allocated.
struct DataLengthTooLarge {
  std::uint64_t length = 0;
  std::uint64_t available = 0;
};
// The sink an entry's data was delivered to took no more bytes; the sink knows why.
struct OutputStopped {};
}  // namespace exfat_errors

struct ExFatError {
  std::variant<exfat_errors::Read, exfat_errors::InvalidOemId, exfat_errors::InvalidBootSignature,
               exfat_errors::InvalidBytesPerSectorShift, exfat_errors::InvalidSectorsPerClusterShift,
               exfat_errors::InvalidCluster, exfat_errors::UnexpectedEof, exfat_errors::OffsetOverflow,
               exfat_errors::DataLengthTooLarge, exfat_errors::OutputStopped>
      kind;

  // The user-visible text of this error.
  [[nodiscard]] std::string display() const;
};

}  // namespace data_recovery::fs_exfat

template <>
struct fmt::formatter<data_recovery::fs_exfat::ExFatError> : fmt::formatter<std::string> {
  auto format(const data_recovery::fs_exfat::ExFatError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};
