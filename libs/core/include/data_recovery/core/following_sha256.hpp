#pragma once
// SHA-256 of a buffer computed on a thread of its own while the buffer is
// still being filled from its start, so that the digest of a large recovered
// file is ready shortly after its last byte instead of one whole pass later.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace data_recovery::core {

class FollowingSha256 {
 public:
  FollowingSha256();
  // Stops the thread, hashing nothing further; the buffer may be freed after.
  ~FollowingSha256();
  FollowingSha256(const FollowingSha256&) = delete;
  FollowingSha256& operator=(const FollowingSha256&) = delete;

  // The first `ready` bytes of `buffer` are final. The first call fixes the
  // buffer and starts the thread; the buffer must then stay where it is and
  // keep those bytes until finish_hex or the destructor. A call naming another
  // buffer is ignored (finish_hex then hashes its argument itself).
  void follow(std::span<const std::uint8_t> buffer, std::size_t ready);

  // The SHA-256 of `data`, 64 lower-case hexadecimal characters. When `data`
  // is the followed buffer, whole and final, the thread hashes what it has not
  // yet and is joined; otherwise `data` is hashed on the calling thread. Called
  // once.
  [[nodiscard]] std::string finish_hex(std::span<const std::uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace data_recovery::core
