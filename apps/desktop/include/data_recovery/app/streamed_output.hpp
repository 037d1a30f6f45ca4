#pragma once
// A recovered file written while it is read: the reader fills the output's
// blocks, each block is handed to a second thread for the SHA-256 and written
// to the safe writer's unnamed file, and the file and its manifest get their
// names at commit. Memory stays at a few blocks whatever the file's size.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "data_recovery/core/data_sink.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/safe_writer/safe_writer.hpp"

namespace data_recovery::app {

// A bound shared by outputs whose digests run side by side (a bulk recovery
// goes on with the next files while the digests of the last ones end): the
// kernel's copy into any of them waits while the bytes copied and not yet
// hashed, over all of them, would pass `limit`. A lone piece larger than
// the limit still passes when nothing else is waiting to be hashed.
class CopyAhead {
 public:
  explicit CopyAhead(std::uint64_t limit) : limit_(limit) {}
  // Waits until `n` more bytes fit, then counts them.
  void take(std::uint64_t n);
  // `n` bytes were hashed (or dropped).
  void give(std::uint64_t n);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

class StreamedOutput final : public core::DataSink {
 public:
  // The output is opened (and its path checked) when the first block is
  // asked for, or at commit for an empty file, so that a reader's errors met
  // before any data still come first. `job`, when given, stops the output
  // when a stop is requested, and its bad-sector map, when it has one, names
  // the bytes that were read as zeros for unreadable sectors: `map_base` is
  // the position in the map's source of the reader's byte 0 (nonzero when the
  // reader sees a window of that source).
  StreamedOutput(std::filesystem::path source, std::filesystem::path output, const core::JobContext* job = nullptr,
                 std::uint64_t map_base = 0);
  // The file `name` in an already checked directory, which must outlive this
  // output, written without a manifest of its own (a bulk recovery records it
  // in its report); otherwise as above.
  StreamedOutput(const safe_writer::OutputDirectory& directory, std::string name, const core::JobContext* job,
                 std::uint64_t map_base = 0);
  ~StreamedOutput() override;
  StreamedOutput(const StreamedOutput&) = delete;
  StreamedOutput& operator=(const StreamedOutput&) = delete;

  // Reports the bytes put so far of `total` to the job, in `phase`, now and
  // after every block.
  void report_progress(std::uint64_t total, std::string_view phase);

  [[nodiscard]] std::span<std::uint8_t> block() override;
  [[nodiscard]] bool put(std::size_t n) override;
  void read_from(std::uint64_t file_offset, std::uint64_t source_offset, std::uint64_t length) override;
  // Takes a range of a plain file source of at least 64 KiB by the kernel's
  // copy (file to file, no pass through this process), its digest read back
  // from the output on the hashing thread; a failed read leaves the rest to
  // the reader. Takes none for a small file, which is hashed inline.
  [[nodiscard]] std::optional<std::uint64_t> copy_from(const core::BlockSource& source, std::uint64_t source_offset,
                                                       std::uint64_t length) override;
  [[nodiscard]] bool decoded_from(std::uint64_t file_offset, std::uint64_t file_length, std::uint64_t source_offset,
                                  std::uint64_t source_length) override;

  // Why put() refused: the safe writer's error; nothing when it refused
  // because the job was stopped (or has not refused).
  [[nodiscard]] const std::optional<safe_writer::SafeWriterError>& error() const;
  [[nodiscard]] std::uint64_t bytes_put() const;

  // Tells the size the file is expected to have: its blocks are then no
  // larger than that needs (at least 64 KiB), which spares a small file the
  // cost of a whole block. Call it before the first block().
  void expect_size(std::uint64_t size);

  // Shares `ahead` (which must outlive this output) instead of the output's
  // own 64 MiB bound between the kernel's copy and the hashing. Call it
  // before the first copy.
  void share_copy_ahead(CopyAhead& ahead);

  // True when every byte put so far is hashed: commit() would not wait.
  [[nodiscard]] bool hashed() const;

  // The modification time the file gets at commit.
  void set_modified_time(const timespec& when);

  // Names the file and its manifest, which records the digest of the bytes
  // put, `source_record`, and as missing `missing` together with what the
  // bad-sector map named (merged, in order). Fails with the safe writer's
  // error, leaving nothing behind; callable once.
  [[nodiscard]] std::expected<safe_writer::RecoveryManifest, safe_writer::SafeWriterError> commit(
      std::optional<std::uint64_t> source_record, std::vector<safe_writer::MissingRange> missing);

  // The ranges of `a` and `b` in ascending order, overlapping and touching ones merged.
  [[nodiscard]] static std::vector<safe_writer::MissingRange> merge_ranges(std::vector<safe_writer::MissingRange> a,
                                                                           std::vector<safe_writer::MissingRange> b);

  // The size of the blocks handed to readers.
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace data_recovery::app
