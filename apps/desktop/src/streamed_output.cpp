#include "data_recovery/app/streamed_output.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "data_recovery/core/sha256.hpp"

namespace data_recovery::app {

namespace {
// Blocks in flight: one being filled while the others wait for the hashing
// thread, so that reading, writing and hashing overlap.
constexpr std::size_t kBlocks = 4;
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

  std::optional<safe_writer::SafeOutput> out;
  std::optional<safe_writer::SafeWriterError> error;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> progress_total;
  std::string phase;
  std::vector<safe_writer::MissingRange> unreadable;  // from the bad-sector map

  std::array<std::vector<std::uint8_t>, kBlocks> blocks;
  std::size_t current = kBlocks;  // the block lent to the reader; kBlocks when none

  // Shared with the hashing thread.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::size_t, std::size_t>> queued;  // (block, bytes), in file order
  std::array<bool, kBlocks> busy{};                        // queued or being hashed
  bool closing = false;
  core::Sha256 sha;  // only the thread touches it until it is joined
  std::thread hasher;

  void hash_loop() {
    for (;;) {
      std::pair<std::size_t, std::size_t> next;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return closing || !queued.empty(); });
        if (queued.empty()) return;
        next = queued.front();
        queued.pop_front();
      }
      sha.update(std::span<const std::uint8_t>(blocks[next.first]).first(next.second));
      {
        std::lock_guard lock(mutex);
        busy[next.first] = false;
      }
      changed.notify_all();
    }
  }

  void stop_hasher() {
    if (!hasher.joinable()) return;
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    hasher.join();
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

void StreamedOutput::set_modified_time(const timespec& when) { state_->modified = when; }

void StreamedOutput::expect_size(std::uint64_t size) {
  constexpr std::uint64_t kSmallest = std::uint64_t{64} << 10;
  const std::uint64_t rounded = (std::max(size, kSmallest) + kSmallest - 1) / kSmallest * kSmallest;
  state_->block_size = static_cast<std::size_t>(std::min<std::uint64_t>(rounded, kBlockSize));
  state_->hash_inline = size <= state_->block_size;
}

StreamedOutput::~StreamedOutput() { state_->stop_hasher(); }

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
  if (block.size() != s.block_size) block.resize(s.block_size);
  s.current = free;
  return block;
}

bool StreamedOutput::put(std::size_t n) {
  State& s = *state_;
  if (s.job != nullptr && s.job->stop_requested()) return false;
  safe_writer::SafeOutput* out = s.ensure_open();
  if (out == nullptr || s.current == kBlocks) return false;
  const std::size_t index = std::exchange(s.current, kBlocks);
  n = std::min(n, s.blocks[index].size());
  if (s.hash_inline) {
    s.sha.update(std::span<const std::uint8_t>(s.blocks[index]).first(n));
    if (auto wrote = out->write(std::span<const std::uint8_t>(s.blocks[index]).first(n)); !wrote) {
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
    s.queued.emplace_back(index, n);
  }
  s.changed.notify_all();
  // Written while the other thread hashes the same bytes; neither changes them.
  if (auto wrote = out->write(std::span<const std::uint8_t>(s.blocks[index]).first(n)); !wrote) {
    s.error = wrote.error();
    return false;
  }
  s.bytes += n;
  if (s.progress_total && s.job != nullptr) s.job->progress(s.bytes, *s.progress_total, s.phase);
  return true;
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
