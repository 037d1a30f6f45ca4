#pragma once
// Rescue imaging: copies a failing source to an image file once, in the
// phases GNU ddrescue uses, keeping a ddrescue-compatible map so that a later
// run (ours or ddrescue's) continues where this one stopped.
//
//  1. copying: large reads over the untried areas; a failed read is narrowed
//     to small reads, a failed small read leaves its area "not trimmed", and a
//     run of failures skips ahead (the skipped area stays untried for the
//     second, non-skipping copy pass);
//  2. trimming: each not-trimmed area is read sector by sector from its front
//     until a sector fails and from its back until one fails; what lies
//     between is "not scraped";
//  3. scraping: the not-scraped areas are read sector by sector;
//  4. retrying (optional): the bad sectors are read again, once per pass.
//
// The image is written with pwrite at the source's offsets and never
// truncated; unreadable sectors stay zero in a new image. The map is saved
// atomically at least every save interval and at the end, and only after the
// image has been flushed to the disk, so a map never claims bytes the image
// does not hold, whenever the process dies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/job.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/imaging/rescue_map.hpp"

namespace data_recovery::imaging {

struct ImagingOptions {
  std::size_t copy_block = 4 << 20;     // the copy pass's read size
  std::size_t narrow_block = 64 << 10;  // read size after a failed copy read
  int retries = 0;                      // retry passes over the bad sectors
  std::chrono::milliseconds save_interval{30'000};
  std::string command_line;  // recorded in the map's header
};

// A snapshot of a run, for progress displays.
struct ImagingProgress {
  std::string_view phase;  // "copying", "trimming", "scraping", "retrying", "finishing"
  int pass = 1;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::uint64_t rescued = 0;    // bytes in the image
  std::uint64_t bad = 0;        // bytes that failed to read so far
  std::uint64_t non_tried = 0;  // bytes not read yet
  double elapsed_seconds = 0;
  double rate = 0;  // bytes rescued per second in this run
  std::optional<double> seconds_left;
};
using ImagingProgressFn = std::function<void(const ImagingProgress&)>;

// Lends the run its read buffers and is told what became of each, so that the
// bytes the run writes can be used (digested, say) straight from memory.
class ImageBuffers {
 public:
  virtual ~ImageBuffers() = default;
  // A buffer of at least `length` bytes, aligned to 4096 bytes, for the next
  // read; it stays the run's until done().
  [[nodiscard]] virtual std::span<std::uint8_t> take(std::size_t length) = 0;
  // The first `n` bytes of the buffer last taken are in the image at `pos`
  // and final there (0: nothing was written); the buffer is given back.
  virtual void done(std::uint64_t pos, std::size_t n) = 0;
};

// The SHA-256 of an image while a run writes it, on a thread of its own. The
// bytes a run writes where the digest has got to are hashed from the run's
// own buffers; everything else (what an earlier run left, and every area
// filled out of order after a failed read) is read back from the image once
// it is final, below the limit the Imager publishes. On a clean source read
// from its start nothing is read back.
class ImageDigest final : public ImageBuffers {
 public:
  // `image_fd` reads the image; `size` is the source's size. Not owned.
  // When every buffer has waited for the thread for `patience`, the run is
  // lent a spare buffer instead of waiting on, and the bytes the digest then
  // misses are read back later.
  ImageDigest(int image_fd, std::uint64_t size, std::chrono::milliseconds patience = std::chrono::milliseconds(100));
  ImageDigest(const ImageDigest&) = delete;
  ImageDigest& operator=(const ImageDigest&) = delete;
  // Stops the thread; the digest is then not asked for.
  ~ImageDigest() override;

  [[nodiscard]] std::atomic<std::uint64_t>& limit() { return limit_; }
  [[nodiscard]] std::span<std::uint8_t> take(std::size_t length) override;
  void done(std::uint64_t pos, std::size_t n) override;

  // The digest of the whole image, once every byte of it is final; fails
  // with a display text when the image cannot be read back.
  [[nodiscard]] std::expected<std::string, std::string> finish(const core::JobContext& job);
  // The bytes that were read back from the image rather than taken from the
  // run's buffers.
  [[nodiscard]] std::uint64_t bytes_read_back() const;

 private:
  struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  struct Slot {
    std::unique_ptr<std::uint8_t, FreeBuffer> data;
    std::size_t capacity = 0;
    bool busy = false;  // lent to the run or waiting to be hashed
  };
  struct Queued {
    std::size_t slot = 0;
    std::uint64_t pos = 0;
    std::size_t n = 0;
  };
  // Buffers that can wait for the thread; one more (the last) is the spare.
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kNone = kSlots + 1;

  void work();
  // Gives back every queued buffer and refuses later ones: the thread has ended.
  void drop_all();

  int fd_;
  std::uint64_t size_;
  std::chrono::milliseconds patience_;
  std::atomic<std::uint64_t> limit_{0};
  mutable std::mutex mutex_;
  std::condition_variable wake_;   // the thread: something queued, finishing, or quit
  std::condition_variable freed_;  // the run: a slot is free
  Slot slots_[kSlots + 1];
  std::size_t lent_ = kNone;
  std::deque<Queued> queue_;
  std::uint64_t hashed_ = 0;      // bytes absorbed, from the start
  std::uint64_t reading_to_ = 0;  // end of the read-back under way, or hashed_
  std::uint64_t read_back_ = 0;
  bool finishing_ = false;
  bool quit_ = false;
  bool ended_ = false;
  std::string error_;
  core::Sha256 sha_;  // only the thread touches it until it is joined
  std::thread worker_;
};

// The phases over an opened source, an image descriptor open for writing and
// a map: the engine beneath image_source, usable with any source.
class Imager {
 public:
  // None of the references is owned. `map_path` receives the map.
  Imager(const core::BlockSource& source, int image_fd, RescueMap& map, std::filesystem::path map_path,
         const core::JobContext& job, ImagingOptions options, ImagingProgressFn on_progress = {});

  // Runs every phase still to do. Succeeds when the phases ran to their end or
  // the job was asked to stop (stopped() tells); the map is saved either way.
  // Fails with the display text of an error writing the image or the map, or
  // of a read failing for a reason other than an unreadable medium.
  [[nodiscard]] std::expected<void, std::string> run();
  [[nodiscard]] bool stopped() const { return stopped_; }

  // Keeps `limit` at the position below which the image's bytes are final
  // (no phase still to run writes there), for a digest that follows the run.
  void publish_final_limit(std::atomic<std::uint64_t>* limit) { final_limit_ = limit; }
  // Reads into `buffers`' memory instead of the run's own; not owned.
  void lend_buffers(ImageBuffers* buffers) { buffers_ = buffers; }

  // Flushes the image and saves the map now.
  [[nodiscard]] std::expected<void, std::string> save();

 private:
  enum class Step { Go, Stop };
  using StepResult = std::expected<Step, std::string>;

  StepResult copy_pass(bool skipping, int pass);
  StepResult trim();
  StepResult scrape();
  StepResult retry_pass(int pass);
  // Reads the areas of status `from` sector by sector (scraping, retrying);
  // a sector that fails is a bad sector.
  StepResult sector_pass(char from, int pass, std::string_view phase);
  // Reads [pos, pos + length) into the image; answers the bytes rescued
  // (0 when the read failed on the medium) and marks them rescued.
  std::expected<std::size_t, std::string> read_into_image(std::uint64_t pos, std::size_t length);
  // Sector pieces: the sector holding `pos`, clipped to `area`.
  [[nodiscard]] core::ByteInterval sector_at(std::uint64_t pos, core::ByteInterval area) const;
  [[nodiscard]] core::ByteInterval sector_before(std::uint64_t end, core::ByteInterval area) const;
  // Stops when asked; saves when the interval has passed; reports progress.
  StepResult tick();
  void report(bool force);

  const core::BlockSource& source_;
  int image_fd_;
  RescueMap& map_;
  std::filesystem::path map_path_;
  const core::JobContext& job_;
  ImagingOptions options_;
  ImagingProgressFn on_progress_;
  struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  static constexpr std::size_t kBufferAlignment = 4096;
  std::unique_ptr<std::uint8_t, FreeBuffer> buffer_;
  std::size_t buffer_length_ = 0;
  RunState run_;
  std::string_view phase_name_ = "copying";
  bool stopped_ = false;
  std::uint64_t rescued_at_start_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_save_;
  std::chrono::steady_clock::time_point last_report_;
  std::atomic<std::uint64_t>* final_limit_ = nullptr;
  ImageBuffers* buffers_ = nullptr;
  int retries_done_ = 0;
};

// What the user asks for: a source path, the image to create or resume and
// the map to keep.
struct ImagingRequest {
  std::filesystem::path source;
  std::filesystem::path image;
  std::filesystem::path map;
  ImagingOptions options;
};

struct ImagingResult {
  bool resumed = false;   // an existing map was continued
  bool finished = false;  // every byte is rescued or a bad sector
  bool stopped = false;   // the job was asked to stop first
  std::uint64_t size = 0;
  std::uint64_t rescued = 0;
  std::uint64_t unreadable = 0;  // bytes that failed (bad sectors, and areas not yet trimmed or scraped)
  std::uint64_t non_tried = 0;
  std::vector<core::ByteInterval> bad_ranges;  // the bad-sector rows
  std::string sha256;                          // of the finished image, when a manifest was written
  std::filesystem::path manifest;              // empty until the image is finished
};

// Opens the source read-only through core::open_source, checks the outputs
// against it (the image follows the safe writer's rules: never in the
// source's directory or on a source device's disk, never over an existing
// file unless it is the image of the map being resumed), creates or reopens
// the image, runs the Imager, and when the image is finished writes its
// manifest (SHA-256, rescued and unreadable bytes) beside it. Errors are
// display texts.
[[nodiscard]] std::expected<ImagingResult, std::string> image_source(const ImagingRequest& request,
                                                                     const core::JobContext& job,
                                                                     const ImagingProgressFn& on_progress = {});

}  // namespace data_recovery::imaging
