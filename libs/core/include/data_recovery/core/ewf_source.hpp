#pragma once
// An EWF (E01) image read through libewf as a source: every segment of the
// set, found from the first one's name, read as one disk. Chunks whose
// checksum fails and the ranges the acquisition could not read are unreadable
// ranges of this source: a read touching one fails with an I/O error, as a
// failing disk's would, so that a ResilientSource above it delivers them as
// zeros and records them in its bad-sector map.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {

// The digests an EWF image carries for its media, as lower-case hexadecimal;
// absent when the image holds none of that kind.
struct StoredHashes {
  std::optional<std::string> md5;
  std::optional<std::string> sha1;
  std::optional<std::string> sha256;
};

class EwfSource final : public BlockSource {
 public:
  // Opens the set `path` belongs to. Fails with ImageSet when a segment is
  // missing, out of order or the set is damaged, naming the segment.
  [[nodiscard]] static std::expected<std::unique_ptr<EwfSource>, ReadError> open(const std::filesystem::path& path);

  EwfSource(const EwfSource&) = delete;
  EwfSource& operator=(const EwfSource&) = delete;
  ~EwfSource() override;

  // Fails with Io (EIO) when the range touches a chunk whose checksum fails
  // or a range the acquisition recorded as unreadable.
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  // Reads the media as libewf delivers it, chunks with failed checksums
  // included (as libewf fills them), without failing on them: what a
  // verification hashes.
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_stored(std::uint64_t offset,
                                                                  std::span<std::uint8_t> buffer) const;
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return sector_size_; }
  // The known unreadable ranges within `range`: the acquisition's, and the
  // chunks found so far to fail their checksum.
  [[nodiscard]] std::vector<ByteInterval> unreadable_in(ByteInterval range) const override;

  [[nodiscard]] const std::vector<std::filesystem::path>& segments() const { return segments_; }
  [[nodiscard]] std::uint32_t chunk_size() const { return chunk_size_; }
  [[nodiscard]] StoredHashes stored_hashes() const;
  // The ranges the acquisition recorded as unreadable, in order.
  [[nodiscard]] std::vector<ByteInterval> acquiry_errors() const { return acquiry_errors_; }
  // The chunks found so far whose checksum fails, merged, in order.
  [[nodiscard]] std::vector<ByteInterval> checksum_errors() const;

 private:
  struct Handle;
  EwfSource() = default;
  // Takes the checksum errors libewf has found since the last call; the
  // caller holds the handle's lock.
  void collect_checksum_errors() const;
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_locked(std::uint64_t offset,
                                                                  std::span<std::uint8_t> buffer) const;

  std::unique_ptr<Handle> handle_;
  std::vector<std::filesystem::path> segments_;
  std::uint64_t size_ = 0;
  std::uint32_t sector_size_ = 512;
  std::uint32_t chunk_size_ = 0;
  std::vector<ByteInterval> acquiry_errors_;
};

// The ranges of `known` (in order, disjoint) that overlap `range`, clipped.
[[nodiscard]] std::vector<ByteInterval> clip_ranges(const std::vector<ByteInterval>& known, ByteInterval range);

}  // namespace data_recovery::core
