#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/core/read_error.hpp"
#include "data_recovery/imaging/imaging.hpp"

namespace data_recovery::imaging {
namespace {

// The most read back at once, so that a run's buffer queued meanwhile waits
// for no more than one such read.
constexpr std::size_t kReadBackChunk = std::size_t{1} << 20;
constexpr std::size_t kAlignment = 4096;

}  // namespace

ImageDigest::ImageDigest(int image_fd, std::uint64_t size, std::chrono::milliseconds patience)
    : fd_(image_fd), size_(size), patience_(patience) {
  try {
    worker_ = std::thread([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had: finish() reads the whole image back on the caller's thread.
    ended_ = true;
  }
}

ImageDigest::~ImageDigest() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::span<std::uint8_t> ImageDigest::take(std::size_t length) {
  std::unique_lock lock(mutex_);
  freed_.wait_for(lock, patience_,
                  [this] { return std::any_of(slots_, slots_ + kSlots, [](const Slot& s) { return !s.busy; }); });
  std::size_t index = 0;
  while (index < kSlots && slots_[index].busy) ++index;
  Slot& slot = slots_[index];
  if (slot.capacity < length) {
    const std::size_t rounded = (length + kAlignment - 1) / kAlignment * kAlignment;
    slot.data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kAlignment, rounded)));
    slot.capacity = slot.data ? length : 0;
    if (!slot.data) return {};
  }
  slot.busy = true;
  lent_ = index;
  return {slot.data.get(), slot.capacity};
}

void ImageDigest::done(std::uint64_t pos, std::size_t n) {
  {
    std::lock_guard lock(mutex_);
    if (lent_ == kNone) return;
    const std::size_t index = std::exchange(lent_, kNone);
    // Only bytes that continue what the thread will have absorbed are worth
    // keeping: after the queued ones, or after the final bytes below the
    // limit, which it reads back first. Anything else is read back once final.
    const std::uint64_t next = queue_.empty() ? std::max({hashed_, reading_to_, limit_.load(std::memory_order_acquire)})
                                              : queue_.back().pos + queue_.back().n;
    if (index < kSlots && !ended_ && n != 0 && pos <= next && pos + n > next) {
      queue_.push_back({index, pos, n});
    } else {
      slots_[index].busy = false;
    }
  }
  wake_.notify_all();
}

void ImageDigest::drop_all() {
  ended_ = true;
  for (const Queued& q : queue_) slots_[q.slot].busy = false;
  queue_.clear();
  freed_.notify_all();
}

void ImageDigest::work() {
  std::unique_lock lock(mutex_);
  std::vector<std::uint8_t> chunk;
  for (;;) {
    if (quit_ || (finishing_ && hashed_ >= size_)) break;
    if (!queue_.empty() && queue_.front().pos <= hashed_) {
      const Queued item = queue_.front();
      queue_.pop_front();
      const std::uint64_t from = hashed_;
      // While it is hashed with the lock let go, the queue may be empty and
      // hashed_ behind: what the thread will have absorbed ends with this
      // item, so a buffer that continues it is still taken in.
      reading_to_ = std::max(reading_to_, item.pos + item.n);
      lock.unlock();
      if (item.pos + item.n > from) {
        sha_.update(std::span<const std::uint8_t>(slots_[item.slot].data.get() + (from - item.pos),
                                                  static_cast<std::size_t>(item.pos + item.n - from)));
      }
      lock.lock();
      hashed_ = std::max(hashed_, item.pos + item.n);
      reading_to_ = hashed_;
      slots_[item.slot].busy = false;
      freed_.notify_all();
      continue;
    }
    // Below the limit every byte is final: read back what no buffer brings.
    std::uint64_t target = std::min(limit_.load(std::memory_order_acquire), size_);
    if (!queue_.empty()) target = std::min(target, queue_.front().pos);
    if (target > hashed_) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadBackChunk, target - hashed_));
      const std::uint64_t at = hashed_;
      reading_to_ = at + want;
      lock.unlock();
      if (chunk.size() < want) chunk.resize(kReadBackChunk);
      ssize_t got = 0;
      do {
        got = ::pread(fd_, chunk.data(), want, static_cast<off_t>(at));
      } while (got < 0 && errno == EINTR);
      if (got > 0) sha_.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
      const int error = errno;
      lock.lock();
      if (got <= 0) {
        error_ = got < 0 ? fmt::format("cannot read the image back: {}", core::os_error_text(error))
                         : std::string("cannot read the image back: it is shorter than the source");
        break;
      }
      hashed_ += static_cast<std::uint64_t>(got);
      read_back_ += static_cast<std::uint64_t>(got);
      reading_to_ = hashed_;
      continue;
    }
    if (!queue_.empty() && std::all_of(slots_, slots_ + kSlots, [](const Slot& s) { return s.busy; })) {
      // The first queued buffer waits for bytes that are not final yet, and
      // every buffer is taken: give it back (its bytes are read back later).
      const Queued item = queue_.front();
      queue_.pop_front();
      slots_[item.slot].busy = false;
      freed_.notify_all();
      continue;
    }
    // The limit moves without a call here: look again now and then.
    wake_.wait_for(lock, std::chrono::milliseconds(5));
  }
  drop_all();
}

std::expected<std::string, std::string> ImageDigest::finish(const core::JobContext& job) {
  limit_.store(size_, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  } else {
    // No thread ran: hash the whole image here.
    std::vector<std::uint8_t> chunk(kReadBackChunk);
    while (hashed_ < size_ && error_.empty()) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size_ - hashed_));
      const ssize_t got = ::pread(fd_, chunk.data(), want, static_cast<off_t>(hashed_));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        error_ = got < 0 ? fmt::format("cannot read the image back: {}", core::os_error_text(errno))
                         : std::string("cannot read the image back: it is shorter than the source");
        break;
      }
      sha_.update(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
      hashed_ += static_cast<std::uint64_t>(got);
      read_back_ += static_cast<std::uint64_t>(got);
    }
  }
  if (!error_.empty()) return std::unexpected(error_);
  if (hashed_ != size_)
    return std::unexpected(std::string("cannot read the image back: it is shorter than the source"));
  job.progress(size_, size_, "finishing");
  return std::move(sha_).finalize_hex();
}

std::uint64_t ImageDigest::bytes_read_back() const {
  std::lock_guard lock(mutex_);
  return read_back_;
}

}  // namespace data_recovery::imaging
