#include "data_recovery/fs_apfs/apfs_error.hpp"

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/text.hpp"

namespace data_recovery::fs_apfs {

namespace {

template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

}  // namespace

std::string ApfsError::display() const {
  return std::visit(
      overloaded{
          [](const apfs_errors::Read& e) { return fmt::format("Read error: {}", e.error.display()); },
          [](const apfs_errors::ChecksumMismatch& e) {
            return fmt::format("Fletcher64 checksum mismatch: expected {:#018x}, got {:#018x}", e.expected, e.got);
          },
          [](const apfs_errors::InvalidMagic& e) {
            const std::string_view bytes(reinterpret_cast<const char*>(e.magic.data()), e.magic.size());
            return fmt::format("Invalid APFS magic: {}", core::debug_quoted(core::is_valid_utf8(bytes) ? bytes : ""));
          },
          [](const apfs_errors::UnexpectedEof&) { return std::string("Unexpected end of file/stream"); },
          [](const apfs_errors::InvalidBlockSize& e) { return fmt::format("Invalid APFS block size: {}", e.block_size); },
      },
      kind);
}

}  // namespace data_recovery::fs_apfs
