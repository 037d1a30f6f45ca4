#include "data_recovery/core/following_sha256.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "data_recovery/core/sha256.hpp"

namespace data_recovery::core {

namespace {
// The thread hashes at most this much between looks at the shared state, so
// that stopping it never waits for more than a slice.
constexpr std::size_t kSlice = std::size_t{1} << 20;
}  // namespace

struct FollowingSha256::State {
  std::mutex mutex;
  std::condition_variable wake;
  const std::uint8_t* base = nullptr;
  std::size_t size = 0;
  std::size_t ready = 0;   // bytes final so far
  std::size_t hashed = 0;  // bytes the thread has absorbed
  bool complete = false;   // ready is the whole buffer: the thread ends when it is hashed
  bool stop = false;       // the thread ends at once
  Sha256 sha;              // only the thread touches it until it is joined
  std::thread worker;

  void run() {
    for (;;) {
      std::size_t from = 0;
      std::size_t to = 0;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stop || ready > hashed || complete; });
        if (stop || (complete && hashed == ready)) return;
        from = hashed;
        to = std::min(ready, hashed + kSlice);
      }
      sha.update({base + from, to - from});
      std::lock_guard lock(mutex);
      hashed = to;
    }
  }

  void halt() {
    if (!worker.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_one();
    worker.join();
  }
};

FollowingSha256::FollowingSha256() = default;

FollowingSha256::~FollowingSha256() {
  if (state_) state_->halt();
}

void FollowingSha256::follow(std::span<const std::uint8_t> buffer, std::size_t ready) {
  if (!state_) {
    state_ = std::make_unique<State>();
    state_->base = buffer.data();
    state_->size = buffer.size();
    try {
      state_->worker = std::thread([state = state_.get()] { state->run(); });
    } catch (const std::system_error&) {
      // No thread to be had: finish_hex hashes on the caller's thread.
      return;
    }
  }
  if (buffer.data() != state_->base || buffer.size() != state_->size || !state_->worker.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->ready = std::max(state_->ready, std::min(ready, state_->size));
  }
  state_->wake.notify_one();
}

std::string FollowingSha256::finish_hex(std::span<const std::uint8_t> data) {
  if (!state_ || !state_->worker.joinable() || data.data() != state_->base || data.size() != state_->size) {
    if (state_) state_->halt();
    return sha256_hex(data);
  }
  {
    std::lock_guard lock(state_->mutex);
    state_->ready = data.size();
    state_->complete = true;
  }
  state_->wake.notify_one();
  state_->worker.join();
  return std::move(state_->sha).finalize_hex();
}

}  // namespace data_recovery::core
