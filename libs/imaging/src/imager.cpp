/*
 * Images a source disk in passes that read ever smaller pieces around its failures: a copy that
 * may skip ahead, a second copy of what was skipped, trimming, scraping and retries. The rescue
 * map carries the work between passes: each pass takes the areas in one state, reads them and
 * moves them to another. Reads go through one helper that writes the image before it marks bytes
 * rescued. A tick before each read handles stop requests, timed saves and progress. A save flushes
 * the image before it writes the map, so a stopped run can resume from that map.
 */
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "data_recovery/core/read_error.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/imaging/imaging.hpp"

namespace data_recovery::imaging {
namespace {

using core::ByteInterval;
using Clock = std::chrono::steady_clock;

// Writes all of `bytes` at `offset`, retrying short writes.
std::expected<void, int> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A cancelled read says nothing about the disk, so it must be told apart from an unreadable sector
// before the map is changed.
bool is_cancelled(const core::ReadError& error) {
  const auto* io = std::get_if<core::read_errors::Io>(&error.kind);
  return io != nullptr && io->code == ECANCELED;
}

}  // namespace

Imager::Imager(const core::BlockSource& source, int image_fd, RescueMap& map, std::filesystem::path map_path,
               const core::JobContext& job, ImagingOptions options, ImagingProgressFn on_progress)
    : source_(source),
      image_fd_(image_fd),
      map_(map),
      map_path_(std::move(map_path)),
      job_(job),
      options_(std::move(options)),
      on_progress_(std::move(on_progress)) {
  // The order matters: std::clamp needs its low bound not above its high bound, so copy_block is
  // raised to 512 before it limits narrow_block.
  options_.copy_block = std::max<std::size_t>(options_.copy_block, 512);
  options_.narrow_block = std::clamp<std::size_t>(options_.narrow_block, 512, options_.copy_block);
}

// Gives the whole sector holding pos, cut to the area. With 512-byte sectors, pos 1000 gives [512,
// 1024). A sector size of 0 counts as 512, which also keeps the modulo from dividing by zero.
ByteInterval Imager::sector_at(std::uint64_t pos, ByteInterval area) const {
  const std::uint64_t sector = source_.logical_sector_size() == 0 ? 512 : source_.logical_sector_size();
  const std::uint64_t begin = pos - pos % sector;
  // Near the top of the range begin + sector would wrap to a small number, so the end stops at
  // UINT64_MAX.
  const std::uint64_t end = begin > UINT64_MAX - sector ? UINT64_MAX : begin + sector;
  return ByteInterval{std::max(begin, area.begin), std::min(end, area.end)};
}

// Gives the sector that ends at or holds the byte before end. Stepping back one byte makes an
// aligned end pick the sector below it: end 1024 gives last 1023 and [512, 1024). The end must be
// above 0, or the subtraction wraps.
ByteInterval Imager::sector_before(std::uint64_t end, ByteInterval area) const {
  const std::uint64_t sector = source_.logical_sector_size() == 0 ? 512 : source_.logical_sector_size();
  const std::uint64_t last = end - 1;
  const std::uint64_t begin = last - last % sector;
  return ByteInterval{std::max(begin, area.begin), std::min(end, area.end)};
}

// Returns the bytes now in the image, possibly fewer than asked. A result of 0 means either an
// unreadable position or a cancelled read, so callers must check stopped_ before they mark
// anything as failed. Other read errors and all write errors end the run.
std::expected<std::size_t, std::string> Imager::read_into_image(std::uint64_t pos, std::size_t length) {
  // A lent buffer goes back when this read is over, with the bytes it put in the image.
  struct GiveBack {
    ImageBuffers* to;
    std::uint64_t pos;
    std::size_t written = 0;
    GiveBack(ImageBuffers* to_, std::uint64_t pos_) : to(to_), pos(pos_) {}
    GiveBack(const GiveBack&) = delete;
    GiveBack& operator=(const GiveBack&) = delete;
    ~GiveBack() {
      if (to != nullptr) to->done(pos, written);
    }
  };
  std::span<std::uint8_t> piece =
      buffers_ != nullptr ? buffers_->take(length) : std::span<std::uint8_t>(buffer_.get(), buffer_length_);
  // Built before the size check, so that each take() is matched by one done() on every way out.
  // The count stays 0 unless the image write succeeds. With the imager's own buffer the pointer is
  // null and nothing is given back.
  GiveBack give_back(buffers_, pos);
  if (piece.size() < length) return std::unexpected(std::string("cannot allocate the read buffer"));
  piece = piece.first(length);
  auto got = source_.read_at(pos, piece);
  if (!got) {
    if (is_cancelled(got.error())) {
      stopped_ = true;
      return 0;
    }
    if (core::is_unreadable_error(got.error())) return 0;
    return std::unexpected(fmt::format("cannot read the source at byte {}: {}", pos, got.error().display()));
  }
  const std::size_t n = got->bytes_read;
  if (n == 0) return 0;
  if (auto wrote = write_at(image_fd_, piece.first(n), pos); !wrote) {
    return std::unexpected(
        fmt::format("cannot write the image at byte {}: {}", pos, core::os_error_text(wrote.error())));
  }
  // Must follow the write: a range marked rescued is not read again by later passes.
  map_.set(ByteInterval{pos, pos + n}, status::kRescued);
  give_back.written = n;
  return n;
}

// Callers return at once on an error or Stop. A stop is remembered in stopped_, so it holds for
// the rest of the run.
Imager::StepResult Imager::tick() {
  if (stopped_ || job_.stop_requested()) {
    stopped_ = true;
    return Step::Stop;
  }
  if (Clock::now() - last_save_ >= options_.save_interval) {
    if (auto saved = save(); !saved) return std::unexpected(saved.error());
  }
  report(false);
  return Step::Go;
}

void Imager::report(bool force) {
  const auto now = Clock::now();
  // Ticks come once per read, so reports are held to one per 100 ms. The final limit below is
  // published at the same pace and may lag behind the map.
  if (!force && now - last_report_ < std::chrono::milliseconds(100)) return;
  last_report_ = now;
  if (final_limit_ != nullptr) {
    // Bad sectors count as pending while retries remain, since a retry may still change their
    // bytes. The release store makes the earlier image writes visible to a thread that loads the
    // limit with acquire.
    final_limit_->store(map_.first_pending(retries_done_ < options_.retries), std::memory_order_release);
  }
  ImagingProgress p;
  p.phase = phase_name_;
  p.pass = run_.pass;
  p.position = run_.position;
  p.size = map_.size();
  p.rescued = map_.bytes(status::kRescued);
  p.bad = map_.failed_bytes();
  p.non_tried = map_.bytes(status::kNonTried);
  p.elapsed_seconds = std::chrono::duration<double>(now - start_).count();
  // The rate counts only this run's bytes, so a resumed map does not inflate it. With 100 MB
  // rescued in 10 s and 50 MB pending, the estimate is 5 s.
  if (p.elapsed_seconds > 0) p.rate = static_cast<double>(p.rescued - rescued_at_start_) / p.elapsed_seconds;
  const std::uint64_t pending = p.non_tried + map_.bytes(status::kNonTrimmed) + map_.bytes(status::kNonScraped);
  if (pending == 0) {
    p.seconds_left = 0.0;
  } else if (p.rate > 0) {
    p.seconds_left = static_cast<double>(pending) / p.rate;
  }
  job_.progress(p.rescued + p.bad, p.size, p.phase);
  if (on_progress_) on_progress_(p);
}

std::expected<void, std::string> Imager::save() {
  last_save_ = Clock::now();
  // The bytes the map is about to claim must be on the disk first.
  if (::fdatasync(image_fd_) != 0) {
    return std::unexpected(fmt::format("cannot flush the image: {}", core::os_error_text(errno)));
  }
  RunState state = run_;
  // Only the saved copy is limited: retry pass 7 is written as 5, while run_ keeps 7.
  state.pass = std::clamp(state.pass, 1, 5);
  auto wrote = core::write_mapfile_text(map_path_, map_.to_mapfile(state, options_.command_line));
  if (!wrote) return std::unexpected(wrote.error().display());
  return {};
}

Imager::StepResult Imager::copy_pass(bool skipping, int pass) {
  run_ = RunState{0, status::kNonTried, pass};
  phase_name_ = "copying";
  // The longest skip is 1% of the source, but at least one copy block and at most 1 GiB. A 4 GiB
  // source gives about 41 MiB.
  const std::uint64_t max_skip =
      std::clamp<std::uint64_t>(map_.size() / 100, options_.copy_block, std::uint64_t{1} << 30);
  // areas() returns a separate list, so changing the map inside the loop does not disturb the
  // walk.
  for (const ByteInterval area : map_.areas(status::kNonTried)) {
    std::uint64_t pos = area.begin;
    // After a failed large read, the rest of its span is read in small reads.
    std::uint64_t narrow_until = 0;
    int failures = 0;
    std::uint64_t skip = options_.narrow_block;
    while (pos < area.end) {
      if (auto t = tick(); !t || *t == Step::Stop) return t;
      run_.position = pos;
      const bool narrowing = pos < narrow_until;
      // A large read ends on a copy_block boundary, so later ones start aligned: with 64 KiB
      // blocks, pos 1000 reads 64536 bytes first.
      std::uint64_t length = narrowing ? options_.narrow_block : options_.copy_block - pos % options_.copy_block;
      length = std::min(length, area.end - pos);
      auto got = read_into_image(pos, static_cast<std::size_t>(length));
      if (!got) return std::unexpected(got.error());
      if (stopped_) return Step::Stop;
      if (*got > 0) {
        pos += *got;
        if (*got == length) {
          failures = 0;
          skip = options_.narrow_block;
        } else if (!narrowing) {
          // A short large read stopped where a read failed: the rest of its
          // span is read in small reads at once, not asked for whole again
          // (a failing read is what costs time on a failing disk).
          narrow_until = pos + (length - *got);
        }
        continue;
      }
      if (!narrowing && length > options_.narrow_block) {
        narrow_until = pos + length;  // the same span again, in small reads
        continue;
      }
      // Only a read that is already small marks its span as failed. The span may still hold good
      // sectors, which trimming and scraping look for.
      map_.set(ByteInterval{pos, pos + length}, status::kNonTrimmed);
      pos += length;
      if (skipping && ++failures >= 2 && pos < area.end) {
        // A run of failures: leave the next stretch for the second pass.
        pos += std::min(skip, area.end - pos);
        // With 8 KiB narrow blocks the second failure in a row skips 8 KiB, the third 16 KiB, the
        // fourth 32 KiB, up to max_skip. A full read resets both counters. Skipped bytes stay
        // non-tried, which is how the second pass finds them.
        skip = std::min(skip * 2, max_skip);
      }
    }
  }
  return Step::Go;
}

// Finds the bad edges of each failed area, reading inward from both ends. Take [0, 8192) with
// 512-byte sectors, bad at 1024 and 5120. The front rescues up to 1024 and marks [1024, 1536) bad;
// the back rescues down to 5632 and marks [5120, 5632) bad. The middle, [1536, 5120), is left for
// scraping.
Imager::StepResult Imager::trim() {
  run_ = RunState{0, status::kNonTrimmed, 1};
  phase_name_ = "trimming";
  for (const ByteInterval area : map_.areas(status::kNonTrimmed)) {
    std::uint64_t front = area.begin;
    bool hit = false;
    while (front < area.end && !hit) {
      if (auto t = tick(); !t || *t == Step::Stop) return t;
      run_.position = front;
      const ByteInterval sector = sector_at(front, area);
      auto got = read_into_image(front, static_cast<std::size_t>(sector.length()));
      if (!got) return std::unexpected(got.error());
      if (stopped_) return Step::Stop;
      if (*got == 0) {
        map_.set(sector, status::kBadSector);
        hit = true;
      }
      front = *got == 0 ? sector.end : front + *got;
    }
    // No failure from the front means the whole area was rescued, so there is no back edge to look
    // for.
    if (!hit) continue;
    std::uint64_t back = area.end;
    while (back > front) {
      // Stopped here, [front, back) is still "not trimmed" and is trimmed again.
      if (auto t = tick(); !t || *t == Step::Stop) return t;
      run_.position = back;
      const ByteInterval sector = sector_before(back, ByteInterval{front, area.end});
      auto got = read_into_image(sector.begin, static_cast<std::size_t>(sector.length()));
      if (!got) return std::unexpected(got.error());
      if (stopped_) return Step::Stop;
      if (*got < sector.length()) {
        map_.set(ByteInterval{sector.begin + *got, sector.end}, status::kBadSector);
        back = sector.begin + *got;
        break;
      }
      back = sector.begin;
    }
    if (front < back) map_.set(ByteInterval{front, back}, status::kNonScraped);
  }
  return Step::Go;
}

Imager::StepResult Imager::scrape() { return sector_pass(status::kNonScraped, 1, "scraping"); }

Imager::StepResult Imager::retry_pass(int pass) { return sector_pass(status::kBadSector, pass, "retrying"); }

// Tries each sector of the listed areas once. In a retry pass a failed sector goes back to the
// state it came from, but the list was taken beforehand, so it waits for the next pass.
Imager::StepResult Imager::sector_pass(char from, int pass, std::string_view phase) {
  run_ = RunState{0, from, pass};
  phase_name_ = phase;
  for (const ByteInterval area : map_.areas(from)) {
    std::uint64_t pos = area.begin;
    while (pos < area.end) {
      if (auto t = tick(); !t || *t == Step::Stop) return t;
      run_.position = pos;
      const ByteInterval sector = sector_at(pos, area);
      auto got = read_into_image(pos, static_cast<std::size_t>(sector.length()));
      if (!got) return std::unexpected(got.error());
      if (stopped_) return Step::Stop;
      if (*got == 0) map_.set(sector, status::kBadSector);
      pos = *got == 0 ? sector.end : pos + *got;
    }
  }
  return Step::Go;
}

std::expected<void, std::string> Imager::run() {
  start_ = Clock::now();
  last_save_ = start_;
  // Set one second back so that the first tick reports at once.
  last_report_ = start_ - std::chrono::seconds(1);
  rescued_at_start_ = map_.bytes(status::kRescued);
  // Page-aligned, so that a direct read is not split at a page edge.
  const std::size_t length = std::max<std::size_t>(options_.copy_block, source_.logical_sector_size());
  if (buffers_ != nullptr) {
    buffer_length_ = length;
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment, so the length is rounded up.
    buffer_.reset(static_cast<std::uint8_t*>(
        std::aligned_alloc(kBufferAlignment, (length + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment)));
    buffer_length_ = buffer_ ? length : 0;
    if (!buffer_) return std::unexpected(std::string("cannot allocate the read buffer"));
  }

  // An empty result means go on to the next pass. Otherwise the map is saved even after an error,
  // and the pass's own error wins over a failed save. A stop returns success, so callers learn of
  // it from stopped().
  const auto finish = [&](const StepResult& step) -> std::optional<std::expected<void, std::string>> {
    if (step && *step == Step::Go) return std::nullopt;
    auto saved = save();
    report(true);
    if (!step) return std::unexpected(step.error());
    if (!saved) return std::unexpected(saved.error());
    return std::expected<void, std::string>{};
  };
  if (map_.bytes(status::kNonTried) != 0) {
    if (auto done = finish(copy_pass(true, 1))) return *done;
    if (map_.bytes(status::kNonTried) != 0) {
      if (auto done = finish(copy_pass(false, 2))) return *done;
    }
  }
  if (auto done = finish(trim())) return *done;
  if (auto done = finish(scrape())) return *done;
  for (int pass = 1; pass <= options_.retries; ++pass) {
    if (map_.bytes(status::kBadSector) == 0) break;
    if (auto done = finish(retry_pass(pass))) return *done;
    // Counted only after the pass ends, so the published limit stays below the bad sectors while
    // they may still be rescued.
    retries_done_ = pass;
  }
  // The loop may end early with no bad sectors left. No retry is due now, so the last report no
  // longer holds the limit at a bad sector.
  retries_done_ = options_.retries;
  run_ = RunState{map_.size(), status::kRescued, 1};
  phase_name_ = "finished";
  auto saved = save();
  report(true);
  return saved;
}

}  // namespace data_recovery::imaging
