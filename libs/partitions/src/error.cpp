/*
 * Turns a partition error into one sentence for the user, by visiting the variant in its kind and
 * formatting the numbers that the alternative carries.
 */
#include "data_recovery/partitions/error.hpp"

namespace data_recovery::partitions {

std::string PartitionsError::display() const {
  namespace e = partition_errors;
  // There is no catch-all overload, so an alternative added to the variant without a message here
  // fails to compile.
  struct Visitor {
    std::string operator()(const e::Read& x) const { return fmt::format("Read error: {}", x.error.display()); }
    std::string operator()(const e::SourceTooSmall& x) const {
      return fmt::format("The source holds {} bytes, less than one {}-byte sector", x.size, x.sector_size);
    }
    std::string operator()(const e::UnsupportedSectorSize& x) const {
      return fmt::format("Unsupported sector size {}: 512 or 4096 expected", x.sector_size);
    }
    std::string operator()(const e::GptBadSignature& x) const {
      return fmt::format("No GPT header at LBA {}: the \"EFI PART\" signature is missing", x.lba);
    }
    std::string operator()(const e::GptBadHeaderSize& x) const {
      return fmt::format("GPT header at LBA {} has an invalid size {}", x.lba, x.header_size);
    }
    std::string operator()(const e::GptHeaderCrcMismatch& x) const {
      // The width of 10 in the format counts the 0x prefix, which leaves eight zero-padded digits:
      // 0xABCD prints as 0x0000abcd.
      return fmt::format("GPT header at LBA {} fails its CRC32 check (stored {:#010x}, computed {:#010x})", x.lba,
                         x.stored, x.computed);
    }
    std::string operator()(const e::GptWrongLocation& x) const {
      // The first number is where the header was read, the second is what its own field claims.
      return fmt::format("GPT header at LBA {} says it lies at LBA {}", x.lba, x.stated);
    }
    std::string operator()(const e::GptBadEntryArray& x) const {
      return fmt::format("GPT header at LBA {} describes an invalid entry array ({} entries of {} bytes)", x.lba,
                         x.entry_count, x.entry_size);
    }
    std::string operator()(const e::GptEntriesCrcMismatch& x) const {
      return fmt::format(
          "GPT entry array of the header at LBA {} fails its CRC32 check (stored {:#010x}, computed {:#010x})", x.lba,
          x.stored, x.computed);
    }
    std::string operator()(const e::NoSuchPartition& x) const {
      // The count is also the highest valid number, since numbering starts at 1.
      return fmt::format("There is no partition {}: the source lists {} (numbered from 1)", x.number, x.count);
    }
  };
  return std::visit(Visitor{}, kind);
}

}  // namespace data_recovery::partitions
