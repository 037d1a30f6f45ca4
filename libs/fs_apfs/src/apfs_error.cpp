/*
 * Builds the text shown for an APFS error. The kind held in the variant selects the sentence, and
 * the place, when a reader has set one, is appended to it.
 */
#include "data_recovery/fs_apfs/apfs_error.hpp"

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/text.hpp"

namespace data_recovery::fs_apfs {

namespace {

// Merges the lambdas' call operators into one visitor, so std::visit picks by type and a kind
// without a lambda fails to compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
overloaded(Ts...) -> overloaded<Ts...>;

std::string_view object_name(ApfsObject object) {
  switch (object) {
    case ApfsObject::ContainerSuperblock:
      return "container superblock";
    case ApfsObject::VolumeSuperblock:
      return "volume superblock";
    case ApfsObject::BtreeNode:
      return "B-tree node";
  }
  // Reached only by a value outside the enumerators.
  return "object";
}

}  // namespace

std::string ApfsError::display() const {
  std::string text = std::visit(
      overloaded{
          [](const apfs_errors::Read& e) { return fmt::format("Read error: {}", e.error.display()); },
          [](const apfs_errors::ChecksumMismatch& e) {
            // The width 18 counts the 0x prefix, leaving 16 digits: 1 prints as
            // 0x0000000000000001.
            return fmt::format("Fletcher64 checksum mismatch: expected {:#018x}, got {:#018x}", e.expected, e.got);
          },
          [](const apfs_errors::InvalidMagic& e) {
            const std::string_view bytes(reinterpret_cast<const char*>(e.magic.data()), e.magic.size());
            // Only valid UTF-8 is quoted as found, so damaged bytes cannot malform the message.
            return fmt::format("Invalid APFS magic: {}", core::debug_quoted(core::is_valid_utf8(bytes) ? bytes : ""));
          },
          [](const apfs_errors::UnexpectedEof&) { return std::string("Unexpected end of file/stream"); },
          [](const apfs_errors::InvalidBlockSize& e) {
            return fmt::format("Invalid APFS block size: {}", e.block_size);
          },
      },
      kind);
  if (place) {
    // Tests presence, not value: block 0 is still printed.
    if (place->block) {
      text += fmt::format(" ({} at block {}, byte {})", object_name(place->object), *place->block, place->position);
    } else {
      text += fmt::format(" ({} at byte {})", object_name(place->object), place->position);
    }
  }
  return text;
}

}  // namespace data_recovery::fs_apfs
