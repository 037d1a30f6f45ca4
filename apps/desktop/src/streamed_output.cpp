#include "data_recovery/app/streamed_output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/sha256.hpp"

namespace data_recovery::app {

namespace {
// Blocks in flight: one being filled while the others wait for the hashing
// thread, so that reading, writing and hashing overlap.
constexpr std::size_t kBlocks = 4;
// Ranges at least this long are offered to the kernel's copy; it copies them
// in pieces of kKernelPiece, each hashed (read back from the output) while
// the next is copied.
constexpr std::uint64_t kKernelCopyMin = std::uint64_t{64} << 10;
constexpr std::uint64_t kKernelPiece = std::uint64_t{8} << 20;
// The kernel's copy runs at most this far ahead of the hashing, so that the
// progress stays near the finished bytes and a stop is not kept waiting.
constexpr std::uint64_t kKernelAhead = std::uint64_t{64} << 20;

// Bytes for the hashing thread, in file order: the first `n` bytes of one of
// the blocks, or `n` bytes the kernel copied into the output at `at`.
struct Hashed {
  std::size_t block = 0;
  std::size_t n = 0;
  bool in_output = false;
  std::uint64_t at = 0;
};
}  // namespace

struct StreamedOutput::State {
  std::filesystem::path source;
  std::filesystem::path output;
  const safe_writer::OutputDirectory* directory = nullptr;  // with `name`, instead of the paths
  std::string name;
  std::optional<timespec> modified;
  std::size_t block_size = kBlockSize;
  // A file of one block is hashed where it is put: a thread of its own would
  // cost more than it overlaps.
  bool hash_inline = false;
  const core::JobContext* job = nullptr;
  std::uint64_t map_base = 0;
  CopyAhead* ahead = nullptr;  // shared with other outputs; the own bound when null

  std::optional<safe_writer::SafeOutput> out;
  std::optional<safe_writer::SafeWriterError> error;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> progress_total;
  std::string phase;
  std::vector<safe_writer::MissingRange> unreadable;  // from the bad-sector map

  // A block's bytes are not cleared when it is made: the reader fills what it puts.
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
    [[nodiscard]] std::span<std::uint8_t> span() const { return {bytes.get(), size}; }
  };
  std::array<Block, kBlocks> blocks;
  std::size_t current = kBlocks;  // the block lent to the reader; kBlocks when none

  // Shared with the hashing thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Hashed> queued;
  std::array<bool, kBlocks> busy{};  // queued or being hashed
  bool closing = false;
  bool abandon = false;                                    // closing without hashing what is queued
  std::uint64_t unhashed_copied = 0;                       // bytes the kernel copied that are not hashed yet
  core::Sha256 sha;                                        // only the thread touches it until it is joined
  std::optional<safe_writer::SafeWriterError> hash_error;  // the thread's, read after it is joined
  std::thread hasher;

  void hash_loop() {
    for (;;) {
      Hashed next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return closing || !queued.empty(); });
        if (queued.empty() || abandon) return;
        next = queued.front();
        queued.pop_front();
      }
      if (!next.in_output) {
        sha.update(blocks[next.block].span().first(next.n));
        {
          std::lock_guard lock(mutex);
          busy[next.block] = false;
        }
        changed.notify_all();
      } else {
        if (!hash_error) hash_output(next.at, next.n);
        {
          std::lock_guard lock(mutex);
          unhashed_copied -= next.n;
        }
        if (ahead != nullptr) ahead->give(next.n);
        changed.notify_all();
      }
    }
  }

  // Hashes the output's bytes [at, at + n), which the kernel copied there:
  // the digest is of the bytes as the file holds them.
  void hash_output(std::uint64_t at, std::uint64_t n) {
    if (!out) {
      hash_error = safe_writer::SafeWriterError::io(EBADF);
      return;
    }
    auto hashed = out->visit_written(at, n, [this](std::span<const std::uint8_t> bytes) { sha.update(bytes); });
    if (!hashed) hash_error = hashed.error();
  }

  // Ends the hashing thread: after it has hashed what is queued, or at once
  // when `drain` is false (the output is being dropped).
  void stop_hasher(bool drain = true) {
    if (!hasher.joinable()) return;
    {
      std::lock_guard lock(mutex);
      closing = true;
      abandon = !drain;
    }
    changed.notify_all();
    hasher.join();
    // What a dropped output left unhashed no longer holds the shared bound.
    if (ahead != nullptr && unhashed_copied != 0) ahead->give(std::exchange(unhashed_copied, 0));
  }

  // The output, opened on first need; null (with `error` set) when it cannot be.
  safe_writer::SafeOutput* ensure_open() {
    if (out) return &*out;
    if (error) return nullptr;
    auto opened = directory != nullptr ? safe_writer::SafeOutput::open(*directory, name, {true, false})
                                       : safe_writer::SafeOutput::open(source, output);
    if (!opened) {
      error = opened.error();
      return nullptr;
    }
    out.emplace(std::move(*opened));
    if (!hash_inline) hasher = std::thread([this] { hash_loop(); });
    return &*out;
  }

  // Kept as found; commit merges and orders them.
  void add_unreadable(std::uint64_t from, std::uint64_t length) {
    if (length != 0) unreadable.push_back({from, length});
  }
};

StreamedOutput::StreamedOutput(std::filesystem::path source, std::filesystem::path output, const core::JobContext* job,
                               std::uint64_t map_base)
    : state_(std::make_unique<State>()) {
  state_->source = std::move(source);
  state_->output = std::move(output);
  state_->job = job;
  state_->map_base = map_base;
}

StreamedOutput::StreamedOutput(const safe_writer::OutputDirectory& directory, std::string name,
                               const core::JobContext* job, std::uint64_t map_base)
    : state_(std::make_unique<State>()) {
  state_->directory = &directory;
  state_->output = directory.path() / name;
  state_->name = std::move(name);
  state_->job = job;
  state_->map_base = map_base;
}

void CopyAhead::take(std::uint64_t n) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return used_ == 0 || used_ + n <= limit_; });
  used_ += n;
}

void CopyAhead::give(std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    used_ -= std::min(n, used_);
  }
  freed_.notify_all();
}

void StreamedOutput::set_modified_time(const timespec& when) { state_->modified = when; }

void StreamedOutput::share_copy_ahead(CopyAhead& ahead) { state_->ahead = &ahead; }

bool StreamedOutput::hashed() const {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  return s.queued.empty() && s.unhashed_copied == 0 &&
         std::none_of(s.busy.begin(), s.busy.end(), [](bool busy) { return busy; });
}

void StreamedOutput::expect_size(std::uint64_t size) {
  constexpr std::uint64_t kSmallest = std::uint64_t{64} << 10;
  const std::uint64_t rounded = (std::max(size, kSmallest) + kSmallest - 1) / kSmallest * kSmallest;
  state_->block_size = static_cast<std::size_t>(std::min<std::uint64_t>(rounded, kBlockSize));
  state_->hash_inline = size <= state_->block_size;
}

StreamedOutput::~StreamedOutput() { state_->stop_hasher(false); }

std::span<std::uint8_t> StreamedOutput::block() {
  State& s = *state_;
  // The output is opened before the first byte is read; when it cannot be,
  // the reader still gets a block and is stopped at put().
  s.ensure_open();
  std::size_t free = kBlocks;
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] {
      for (std::size_t i = 0; i < kBlocks; ++i) {
        if (!s.busy[i]) {
          free = i;
          return true;
        }
      }
      return false;
    });
  }
  auto& block = s.blocks[free];
  if (block.size != s.block_size) {
    block.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(s.block_size);
    block.size = s.block_size;
  }
  s.current = free;
  return block.span();
}

bool StreamedOutput::put(std::size_t n) {
  State& s = *state_;
  if (s.job != nullptr && s.job->stop_requested()) return false;
  safe_writer::SafeOutput* out = s.ensure_open();
  if (out == nullptr || s.current == kBlocks) return false;
  const std::size_t index = std::exchange(s.current, kBlocks);
  n = std::min(n, s.blocks[index].size);
  if (s.hash_inline) {
    s.sha.update(s.blocks[index].span().first(n));
    if (auto wrote = out->write(s.blocks[index].span().first(n)); !wrote) {
      s.error = wrote.error();
      return false;
    }
    s.bytes += n;
    if (s.progress_total && s.job != nullptr) s.job->progress(s.bytes, *s.progress_total, s.phase);
    return true;
  }
  {
    std::lock_guard lock(s.mutex);
    s.busy[index] = true;
    s.queued.push_back({index, n, false, 0});
  }
  s.changed.notify_all();
  // Written while the other thread hashes the same bytes; neither changes them.
  if (auto wrote = out->write(s.blocks[index].span().first(n)); !wrote) {
    s.error = wrote.error();
    return false;
  }
  s.bytes += n;
  if (s.progress_total && s.job != nullptr) s.job->progress(s.bytes, *s.progress_total, s.phase);
  return true;
}

std::optional<std::uint64_t> StreamedOutput::copy_from(const core::BlockSource& source, std::uint64_t source_offset,
                                                       std::uint64_t length) {
  State& s = *state_;
  if (s.job != nullptr && s.job->stop_requested()) return std::nullopt;
  // A small file is hashed inline from its one block; a short range costs
  // more to hand over than to read.
  if (s.hash_inline || length < kKernelCopyMin || source_offset > UINT64_MAX - length) return 0;
  const auto file = source.plain_file_range({source_offset, source_offset + length});
  if (!file) return 0;
  safe_writer::SafeOutput* out = s.ensure_open();
  if (out == nullptr) return std::nullopt;
  if (s.hash_inline || !s.hasher.joinable()) return 0;
  std::uint64_t taken = 0;
  while (taken < length) {
    if (s.job != nullptr && s.job->stop_requested()) return std::nullopt;
    const std::uint64_t want = std::min(kKernelPiece, length - taken);
    if (s.ahead != nullptr) {
      s.ahead->take(want);
    } else {
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.unhashed_copied + want <= kKernelAhead; });
    }
    // The part of `want` that is not queued for hashing goes back to the shared bound.
    const auto unused = [&](std::uint64_t n) {
      if (s.ahead != nullptr && n != 0) s.ahead->give(n);
    };
    if (s.job != nullptr && s.job->stop_requested()) {
      unused(want);
      return std::nullopt;
    }
    const std::uint64_t at = out->bytes_written();
    auto copied = out->append_copy(file->fd, file->offset + taken, want);
    if (!copied) {
      unused(want);
      s.error = copied.error();
      return std::nullopt;
    }
    unused(want - *copied);
    if (*copied != 0) {
      {
        std::lock_guard lock(s.mutex);
        s.queued.push_back({0, static_cast<std::size_t>(*copied), true, at});
        s.unhashed_copied += *copied;
      }
      s.changed.notify_all();
      taken += *copied;
      s.bytes += *copied;
      if (s.progress_total && s.job != nullptr) s.job->progress(s.bytes, *s.progress_total, s.phase);
    }
    // A failed read: the reader reads the rest itself, through its resilient path.
    if (*copied < want) break;
  }
  return taken;
}

void StreamedOutput::report_progress(std::uint64_t total, std::string_view phase) {
  State& s = *state_;
  s.progress_total = total;
  s.phase = phase;
  if (s.job != nullptr) s.job->progress(s.bytes, total, s.phase);
}

void StreamedOutput::read_from(std::uint64_t file_offset, std::uint64_t source_offset, std::uint64_t length) {
  State& s = *state_;
  const core::BadSectorMap* map = s.job != nullptr ? s.job->bad_sectors() : nullptr;
  if (map == nullptr || length == 0) return;
  const std::uint64_t begin = s.map_base + source_offset;
  for (const auto& bad : map->overlaps({begin, begin + length})) {
    s.add_unreadable(file_offset + (bad.begin - begin), bad.length());
  }
}

bool StreamedOutput::decoded_from(std::uint64_t file_offset, std::uint64_t file_length, std::uint64_t source_offset,
                                  std::uint64_t source_length) {
  State& s = *state_;
  const core::BadSectorMap* map = s.job != nullptr ? s.job->bad_sectors() : nullptr;
  if (map == nullptr || source_length == 0) return false;
  const std::uint64_t begin = s.map_base + source_offset;
  if (map->overlaps({begin, begin + source_length}).empty()) return false;
  s.add_unreadable(file_offset, file_length);
  return true;
}

const std::optional<safe_writer::SafeWriterError>& StreamedOutput::error() const { return state_->error; }

std::uint64_t StreamedOutput::bytes_put() const { return state_->bytes; }

std::expected<safe_writer::RecoveryManifest, safe_writer::SafeWriterError> StreamedOutput::commit(
    std::optional<std::uint64_t> source_record, std::vector<safe_writer::MissingRange> missing) {
  State& s = *state_;
  safe_writer::SafeOutput* out = s.ensure_open();
  if (out == nullptr) return std::unexpected(s.error.value_or(safe_writer::SafeWriterError::io(EBADF)));
  s.stop_hasher();  // hashes what is queued, then ends
  if (s.hash_error) return std::unexpected(*s.hash_error);
  std::string digest = std::move(s.sha).finalize_hex();
  if (s.modified) {
    if (auto set = out->set_modified_time(*s.modified); !set) return std::unexpected(set.error());
  }
  return out->commit(std::move(digest), source_record, merge_ranges(std::move(missing), std::move(s.unreadable)));
}

std::vector<safe_writer::MissingRange> StreamedOutput::merge_ranges(std::vector<safe_writer::MissingRange> a,
                                                                    std::vector<safe_writer::MissingRange> b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.offset < y.offset; });
  std::vector<safe_writer::MissingRange> out;
  for (const auto& range : a) {
    if (range.length == 0) continue;
    if (!out.empty() && out.back().offset + out.back().length >= range.offset) {
      auto& last = out.back();
      last.length = std::max(last.offset + last.length, range.offset + range.length) - last.offset;
    } else {
      out.push_back(range);
    }
  }
  return out;
}

}  // namespace data_recovery::app
