/*
 * Turns an ExFatError into the text shown to a user. The error holds one of several alternatives
 * in `kind`, and display() hands it to a local visitor with one overload per alternative, so the
 * choice of wording follows the stored type. Optional context goes in parentheses at the end and
 * is left out when empty.
 */
#include "data_recovery/fs_exfat/error.hpp"

#include <string_view>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/text.hpp"

namespace data_recovery::fs_exfat {

std::string ExFatError::display() const {
  struct Visitor {
    std::string operator()(const exfat_errors::Read& e) const {
      if (e.context.empty()) return fmt::format("Read error: {}", e.error.display());
      return fmt::format("Read error: {} ({})", e.error.display(), e.context);
    }
    std::string operator()(const exfat_errors::InvalidOemId& e) const {
      // The length is passed explicitly because the ID is raw bytes with no terminator, and zero
      // bytes inside it must stay part of the text.
      const std::string_view text(reinterpret_cast<const char*>(e.bytes.data()), e.bytes.size());
      // Bytes that are not UTF-8 are shown as the empty text.
      return fmt::format("Invalid exFAT OEM ID: {}", core::debug_quoted(core::is_valid_utf8(text) ? text : ""));
    }
    std::string operator()(const exfat_errors::InvalidBootSignature& e) const {
      // The width of 6 counts the "0x" prefix, so four digits are padded in: a value of 0 prints
      // as 0x0000.
      return fmt::format("Invalid boot signature: {:#06x}", e.value);
    }
    std::string operator()(const exfat_errors::InvalidBytesPerSectorShift& e) const {
      return fmt::format("Invalid bytes per sector shift: {}", e.shift);
    }
    std::string operator()(const exfat_errors::InvalidSectorsPerClusterShift& e) const {
      return fmt::format("Invalid sectors per cluster shift: {}", e.shift);
    }
    std::string operator()(const exfat_errors::InvalidCluster& e) const {
      if (e.context.empty()) return fmt::format("Invalid cluster: {}", e.cluster);
      return fmt::format("Invalid cluster: {} ({})", e.cluster, e.context);
    }
    std::string operator()(const exfat_errors::UnexpectedEof& e) const {
      if (e.context.empty()) return "Unexpected end of file/stream";
      return fmt::format("Unexpected end of file/stream ({})", e.context);
    }
    std::string operator()(const exfat_errors::OffsetOverflow&) const { return "Computed offset overflowed u64"; }
    std::string operator()(const exfat_errors::DataLengthTooLarge& e) const {
      return fmt::format("Data length {} exceeds the {} bytes the source holds from the cluster heap on", e.length,
                         e.available);
    }
    std::string operator()(const exfat_errors::OutputStopped&) const { return "exFAT data output stopped"; }
  };
  // std::visit needs an overload for every alternative, so adding an error kind without one here
  // fails to compile.
  return std::visit(Visitor{}, kind);
}

}  // namespace data_recovery::fs_exfat
