/*
 * Reads an image once from start to end, computes its MD5, SHA-1 and SHA-256 and compares them
 * with the hashes stored in it, if there are some. verify_image reads blocks on its own thread
 * while two tasks hash the block before, and waiting for both tasks before starting new ones keeps
 * the digests in order. The result also carries the container type, its files and the damaged
 * ranges, from which verified draws the final answer.
 */
#include "data_recovery/core/image_verify.hpp"

#include <future>
#include <vector>

#include "data_recovery/core/digests.hpp"
#include "data_recovery/core/ewf_source.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/core/split_raw_source.hpp"

namespace data_recovery::core {

namespace {

constexpr std::size_t kBlock = 4u << 20;

struct Hashers {
  Md5 md5;
  Sha1 sha1;
  Sha256 sha256;
};

// Compares the text exactly, so both sides must be lower-case hex.
HashCheck check(std::string algorithm, std::string computed, std::optional<std::string> stored) {
  HashCheck c{std::move(algorithm), std::move(computed), std::move(stored), HashVerdict::NotStored};
  if (c.stored) c.verdict = *c.stored == c.computed ? HashVerdict::Match : HashVerdict::Mismatch;
  return c;
}

}  // namespace

// A hash that is not stored does not count against the image: a raw file without hashes passes if
// it was read to the end and its container is intact.
bool ImageVerification::verified() const {
  if (cancelled || !container_intact()) return false;
  for (const auto& h : hashes) {
    if (h.verdict == HashVerdict::Mismatch) return false;
  }
  return true;
}

std::string_view hash_verdict_name(HashVerdict verdict) {
  switch (verdict) {
    case HashVerdict::Match:
      return "match";
    case HashVerdict::Mismatch:
      return "mismatch";
    case HashVerdict::NotStored:
      break;
  }
  return "not_stored";
}

std::expected<ImageVerification, ReadError> verify_image(const std::filesystem::path& path, const JobContext& job) {
  auto opened = open_source(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const BlockSource& source = **opened;
  const auto* ewf = dynamic_cast<const EwfSource*>(&source);
  const auto* split = dynamic_cast<const SplitRawSource*>(&source);

  ImageVerification result;
  result.size = source.size();
  result.sector_size = source.logical_sector_size();
  if (ewf != nullptr) {
    result.container = "EWF";
    result.files = ewf->segments();
    result.chunk_size = ewf->chunk_size();
  } else if (split != nullptr) {
    result.container = "split raw";
    result.files = split->parts();
  } else {
    result.container = "raw";
    result.files = {path};
  }
  // read_at would refuse a damaged EWF chunk and end the run, so the stored bytes are hashed and
  // the damage is reported separately.
  const auto read = [&](std::uint64_t offset, std::span<std::uint8_t> buffer) {
    return ewf != nullptr ? ewf->read_stored(offset, buffer) : source.read_at(offset, buffer);
  };

  // Two buffers: while the next one is read (and, for EWF, decompressed) on
  // this thread, the digests of the last one are computed on two others, MD5
  // on one and SHA-1 with SHA-256 on the other, as MD5 alone takes about as
  // long as the other two together.
  Hashers hashers;
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kBlock), std::vector<std::uint8_t>(kBlock)};
  std::future<void> hashing[2];
  const auto wait_hashing = [&] {
    // get passes on an exception from the task and leaves the future invalid, so waiting again
    // does nothing.
    for (auto& h : hashing) {
      if (h.valid()) h.get();
    }
  };
  int current = 0;
  std::uint64_t at = 0;
  std::optional<ReadError> failure;
  job.progress(0, result.size, "verify");
  while (at < result.size) {
    if (job.stop_requested()) {
      result.cancelled = true;
      break;
    }
    auto& buffer = buffers[current];
    // A 10 MiB image is read as two blocks of 4 MiB and one of 2 MiB.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, result.size - at));
    std::size_t filled = 0;
    while (filled < want) {
      auto got = read(at + filled, std::span(buffer).subspan(filled, want - filled));
      if (!got) {
        failure = std::move(got.error());
        break;
      }
      // A read that yields nothing before the block is full would repeat forever, so it counts as
      // an I/O error.
      if (got->bytes_read == 0) {
        failure = ReadError::io(EIO);
        break;
      }
      filled += got->bytes_read;
    }
    if (failure) break;
    // Both tasks must end before the next two start: the digests take blocks in order, and the
    // buffer they were using is the one read into next.
    wait_hashing();
    const std::span<const std::uint8_t> data(buffer.data(), want);
    hashing[0] = std::async(std::launch::async, [&hashers, data] { hashers.md5.update(data); });
    hashing[1] = std::async(std::launch::async, [&hashers, data] {
      hashers.sha1.update(data);
      hashers.sha256.update(data);
    });
    at += want;
    current = 1 - current;
    job.progress(at, result.size, "verify");
  }
  // The last tasks may still be running, and the digests cannot be finalized until they end.
  wait_hashing();
  if (failure) return std::unexpected(std::move(*failure));
  result.bytes_read = at;

  StoredHashes stored;
  if (ewf != nullptr) {
    stored = ewf->stored_hashes();
    // Asked for after the reading, because the source learns of bad chunks only as they are read.
    result.checksum_errors = ewf->checksum_errors();
    result.acquiry_errors = ewf->acquiry_errors();
  }
  if (result.cancelled) return result;  // no digest of part of the image
  result.hashes = {check("MD5", std::move(hashers.md5).finalize_hex(), stored.md5),
                   check("SHA-1", std::move(hashers.sha1).finalize_hex(), stored.sha1),
                   check("SHA-256", std::move(hashers.sha256).finalize_hex(), stored.sha256)};
  return result;
}

}  // namespace data_recovery::core
