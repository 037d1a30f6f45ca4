#pragma once
// Verifying an image: every byte read once, its MD5, SHA-1 and SHA-256
// computed and compared with the digests the image recorded when it was
// acquired, and the container's own state (chunks whose checksum fails,
// ranges the acquisition could not read) reported beside them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {

enum class HashVerdict {
  Match,      // the computed digest equals the stored one
  Mismatch,   // it differs
  NotStored,  // the image holds no such digest to compare with
};

struct HashCheck {
  std::string algorithm;  // "MD5", "SHA-1", "SHA-256"
  std::string computed;   // lower-case hexadecimal
  std::optional<std::string> stored;
  HashVerdict verdict = HashVerdict::NotStored;
};

struct ImageVerification {
  std::string container;  // "EWF", "split raw" or "raw"
  std::vector<std::filesystem::path> files;
  std::uint64_t size = 0;
  std::uint32_t sector_size = 512;
  std::uint32_t chunk_size = 0;               // EWF only
  std::vector<ByteInterval> checksum_errors;  // chunks whose checksum fails (EWF)
  std::vector<ByteInterval> acquiry_errors;   // ranges the acquisition could not read (EWF)
  std::vector<HashCheck> hashes;              // MD5, SHA-1, SHA-256; none when the run was stopped
  bool cancelled = false;
  std::uint64_t bytes_read = 0;

  // No chunk fails its checksum.
  [[nodiscard]] bool container_intact() const { return checksum_errors.empty(); }
  // Read to the end, the container intact and no stored digest contradicted.
  [[nodiscard]] bool verified() const;
};

// Opens `path` through open_source and reads it whole, with progress in bytes
// (phase "verify") and a stop between two reads. An EWF image is read as
// stored, chunks failing their checksum included, as ewfverify reads it; a
// raw or split raw image has no stored digests. A read error other than a
// stop fails the verification.
[[nodiscard]] std::expected<ImageVerification, ReadError> verify_image(const std::filesystem::path& path,
                                                                       const JobContext& job);

[[nodiscard]] std::string_view hash_verdict_name(HashVerdict verdict);

}  // namespace data_recovery::core
