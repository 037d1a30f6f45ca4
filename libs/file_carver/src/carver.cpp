#include "data_recovery/file_carver/carver.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_set>

#include <sched.h>
#include <unistd.h>

#include "data_recovery/core/bad_sector_map.hpp"
#include "data_recovery/core/checked.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/core/sha256.hpp"
#include "data_recovery/file_carver/formats.hpp"
#include "footer_index.hpp"
#include "mp4_walk_index.hpp"
#include "signature_scan.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver {

namespace {

using detail::kFooterWindow;

// True when the row's signature sits at `at`, with `available` bytes from there.
bool signature_at(const std::uint8_t* at, std::size_t available, const CarvedFormat& format) {
  const std::size_t sig = format.signature.size();
  return available >= format.signature_at + sig &&
         std::memcmp(at + format.signature_at, format.signature.data(), sig) == 0;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The skip after a chunk that cannot be read: the first, and the largest as a
// share of the source (never below the first, never above 1 GiB).
constexpr std::uint64_t kFirstSkip = 65'536;
constexpr std::uint64_t kMaxSkipShare = 100;  // 1 %
constexpr std::uint64_t kMaxSkip = 1'073'741'824;

// The most bytes a signature test looks at from its position.
constexpr std::uint64_t kLongestSignature = kLongestSignatureEnd;

// A candidate's read is made in pieces of at most this many bytes; a piece
// that fails is read again sector by sector at the end, like a failed chunk.
constexpr std::size_t kLargestFailedRead = 1'048'576;

// What the first pass reads through: reads go to read_fast, so an unreadable
// area fails at once instead of being retried sector by sector, and a read
// that touches an area already known to fail or skipped fails without being
// made. Either way the view remembers that a read met such an area, so the
// candidate being tested waits for the end of the carve instead of being
// judged on bytes it could not see.
class FastView final : public core::BlockSource {
 public:
  explicit FastView(const core::BlockSource& inner) : inner_(inner) {}

  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    if (auto range = core::check_read_range(offset, buffer.size(), inner_.size()); !range) {
      return std::unexpected(range.error());
    }
    const core::ByteInterval wanted{offset, offset + buffer.size()};
    if (blocked(wanted)) {
      hit_ = true;
      return std::unexpected(core::ReadError::io(EIO));
    }
    // Bytes of the chunk being scanned that came whole from the source's
    // plain file a moment ago are given again from the chunk: a read of the
    // file there gives them again, and they are recorded as read already.
    if (chunk_ != nullptr && offset >= chunk_start_ && offset - chunk_start_ <= chunk_size_ &&
        buffer.size() <= chunk_size_ - (offset - chunk_start_)) {
      std::memcpy(buffer.data(), chunk_ + (offset - chunk_start_), buffer.size());
      return core::ReadOutcome{offset, buffer.size()};
    }
    // A failing piece is remembered as a failed chunk is: the chunks pass it
    // by and it is read sector by sector at the end, so none of its sectors
    // is read more than twice, however large the candidate's read.
    std::size_t done = 0;
    while (done < buffer.size()) {
      const std::size_t n = std::min(buffer.size() - done, kLargestFailedRead);
      auto got = inner_.read_fast(offset + done, buffer.subspan(done, n));
      if (!got) {
        if (core::is_unreadable_error(got.error())) {
          hit_ = true;
          add_failed(core::ByteInterval{offset + done, offset + done + n});
        }
        return std::unexpected(got.error());
      }
      done += std::min(got->bytes_read, n);
      if (got->bytes_read < n) break;
    }
    return core::ReadOutcome{offset, done};
  }
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return inner_.logical_sector_size(); }

  // An area read once without success, to be read sector by sector at the end.
  void add_failed(core::ByteInterval range) const {
    failed_.push_back(range);
    pending_.add_bad(range);
    later_work_ += 2 * range.length();  // read sector by sector, then carved again
  }
  // An area skipped, to be read at the end.
  void add_skipped(core::ByteInterval range) const {
    skipped_.push_back(range);
    pending_.add_bad(range);
    later_work_ += range.length();
  }
  // The bytes the end of the carve will read again for the areas known so far.
  [[nodiscard]] std::uint64_t later_work() const { return later_work_; }
  // The first failed or skipped area that `range` touches, if any.
  [[nodiscard]] std::optional<core::ByteInterval> pending_in(core::ByteInterval range) const {
    const auto hits = pending_.overlaps(range);
    if (hits.empty()) return std::nullopt;
    return hits.front();
  }
  [[nodiscard]] const std::vector<core::ByteInterval>& failed() const { return failed_; }
  [[nodiscard]] const std::vector<core::ByteInterval>& skipped() const { return skipped_; }

  [[nodiscard]] bool hit() const { return hit_; }
  void clear_hit() { hit_ = false; }

  // The chunk being scanned, when its `n` bytes from `start` came whole from
  // the source's plain file; nothing (the null pointer) otherwise.
  void show_plain_chunk(const std::uint8_t* bytes, std::uint64_t start, std::size_t n) {
    chunk_ = bytes;
    chunk_start_ = start;
    chunk_size_ = n;
  }

 private:
  [[nodiscard]] bool blocked(core::ByteInterval range) const { return !pending_.overlaps(range).empty(); }

  const core::BlockSource& inner_;
  const std::uint8_t* chunk_ = nullptr;
  std::uint64_t chunk_start_ = 0;
  std::size_t chunk_size_ = 0;
  mutable core::BadSectorMap pending_;  // used as an interval set
  mutable std::vector<core::ByteInterval> failed_;
  mutable std::vector<core::ByteInterval> skipped_;
  mutable std::uint64_t later_work_ = 0;
  mutable bool hit_ = false;
};

// The largest chunk read ahead: the ring of eight then holds at most 32 MiB.
constexpr std::uint64_t kLargestChunkReadAhead = 4'194'304;

// The processors this process may run on.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

// The chunks of a clean source read ahead by a thread of its own, straight
// from the file beneath the source (plain_file_range), while the carve scans
// the chunk before: the copy out of the page cache, or the disk's transfer,
// overlaps the scan. The thread touches neither the source's layers nor
// their maps: the carve records each chunk it takes as read, and checks
// before that the source still reads those bytes plainly. The reading
// follows the chunks a source gives that delivers every read whole, in
// order, a ring of them ahead, and ends for good at the first read that does
// not come back whole, or once the carve asks for another chunk. A read of
// the carve's own waits for a read-ahead of the same bytes to end, and a
// read-ahead waits for it; a chunk whose read-ahead failed is taken as the
// carve's own failed read of it. The carve's other reads are made as without
// the read-ahead, whatever it has read or failed by then, so the carve's
// results do not depend on how far ahead the thread is: the read-ahead adds
// at most one failing read to a carve (its last, when the carve, reading in
// turn, would have passed those bytes by until its end).
class ReadAhead {
 public:
  explicit ReadAhead(std::uint64_t chunk_size) : chunk_size_(static_cast<std::size_t>(chunk_size)) {
    thread_ = std::thread([this] { run(); });
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead() {
    {
      const std::lock_guard guard(lock_);
      stop_ = true;
    }
    to_reader_.notify_one();
    thread_.join();
  }

  // How many more chunks the ring takes now: none once the reading ended,
  // and none until half of it is free, so that the thread is woken once for
  // several chunks.
  [[nodiscard]] std::size_t room() {
    const std::lock_guard guard(lock_);
    return stop_ || count_ > kSlots / 2 ? 0 : kSlots - count_;
  }
  // Asks for the `length` bytes at `offset`, which lie at `file`; the thread
  // starts on them at wake().
  void post(std::uint64_t offset, std::size_t length, core::FileRange file) {
    const std::lock_guard guard(lock_);
    Slot& slot = slots_[(first_ + count_) % kSlots];
    slot.offset = offset;
    slot.length = length;
    slot.file = file;
    slot.state = State::Posted;
    ++count_;
  }
  void wake() { to_reader_.notify_one(); }

  struct Taken {
    enum class Kind : std::uint8_t { None, Bytes, Failed };
    Kind kind = Kind::None;
    std::size_t bytes = 0;  // for Bytes: how many came, fewer than asked when the read stopped short
    int error = 0;          // for Failed: the read's errno
  };
  // The next chunk read ahead, when it is the `length` bytes at `offset`: its
  // bytes swapped into `chunk` (of the chunk size), or the error its read
  // failed with. None when it is another chunk; the reading then ends.
  [[nodiscard]] Taken take(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& chunk) {
    std::unique_lock guard(lock_);
    if (count_ == 0) {
      stop_ = true;
      return {};
    }
    Slot& slot = slots_[first_];
    carve_waits_ = true;
    to_carve_.wait(guard, [&] { return slot.state == State::Done || (stop_ && slot.state == State::Posted); });
    carve_waits_ = false;
    first_ = (first_ + 1) % kSlots;
    --count_;
    if (slot.state != State::Done || slot.offset != offset || slot.length != length) {
      stop_ = true;
      guard.unlock();
      to_reader_.notify_one();
      return {};
    }
    slot.state = State::Free;
    if (slot.error != 0) return {Taken::Kind::Failed, 0, slot.error};
    chunk.swap(slot.bytes);
    return {Taken::Kind::Bytes, slot.got, 0};
  }

  // A read of the carve's own of `range` begins: it waits for a read-ahead
  // of the same bytes to end.
  void begin_own(core::ByteInterval range) {
    std::unique_lock guard(lock_);
    // A read-ahead out of the page cache takes some tens of microseconds:
    // the carve looks again for a while before it sleeps.
    for (int turn = 0; turn < kLooks && reading_ && overlap(*reading_, range); ++turn) {
      guard.unlock();
      std::this_thread::yield();
      guard.lock();
    }
    carve_waits_ = true;
    to_carve_.wait(guard, [&] { return !reading_ || !overlap(*reading_, range); });
    carve_waits_ = false;
    own_ = range;
  }
  // The read ended; one that did not come back whole ends the reading
  // ahead, before it reaches those bytes.
  void end_own(bool whole) {
    std::unique_lock guard(lock_);
    own_.reset();
    if (!whole) stop_ = true;
    if (reader_waits_for_own_ || !whole) {
      guard.unlock();
      to_reader_.notify_one();
    }
  }

 private:
  static constexpr std::size_t kSlots = 8;
  static constexpr int kLooks = 64;
  enum class State : std::uint8_t { Free, Posted, Done };
  struct Slot {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    core::FileRange file;
    std::vector<std::uint8_t> bytes;
    State state = State::Free;
    std::size_t got = 0;
    int error = 0;
  };

  static bool overlap(core::ByteInterval a, core::ByteInterval b) { return a.begin < b.end && b.begin < a.end; }

  void run() {
    std::unique_lock guard(lock_);
    std::size_t next = 0;  // the slot read next
    while (true) {
      Slot& slot = slots_[next];
      const core::ByteInterval range{slot.offset, slot.offset + slot.length};
      to_reader_.wait(guard, [&] {
        reader_waits_for_own_ = !stop_ && slot.state == State::Posted && own_ && overlap(*own_, range);
        return stop_ || (slot.state == State::Posted && !reader_waits_for_own_);
      });
      reader_waits_for_own_ = false;
      if (stop_) return;
      reading_ = range;
      guard.unlock();
      slot.bytes.resize(chunk_size_);
      // One read of the whole chunk, as the carve would make it.
      const ssize_t got = ::pread(slot.file.fd, slot.bytes.data(), slot.length, static_cast<off_t>(slot.file.offset));
      const int error = got < 0 ? errno : 0;
      guard.lock();
      reading_.reset();
      slot.error = error;
      slot.got = got < 0 ? 0 : static_cast<std::size_t>(got);
      slot.state = State::Done;
      if (error != 0 || slot.got != slot.length) stop_ = true;
      if (carve_waits_) to_carve_.notify_one();
      next = (next + 1) % kSlots;
    }
  }

  const std::size_t chunk_size_;
  std::mutex lock_;
  std::condition_variable to_reader_;  // a chunk was asked for, the carve's read ended, or stop
  std::condition_variable to_carve_;   // a read-ahead ended
  bool reader_waits_for_own_ = false;  // for the carve's read of the same bytes to end
  bool carve_waits_ = false;
  std::array<Slot, kSlots> slots_{};
  std::size_t first_ = 0;                      // the oldest slot posted and not taken
  std::size_t count_ = 0;                      // slots posted and not taken
  std::optional<core::ByteInterval> reading_;  // what the thread reads now
  std::optional<core::ByteInterval> own_;      // what the carve reads now
  bool stop_ = false;
  std::thread thread_;
};

// The carve's first-pass reads of the source, in step with the read-ahead.
class OwnReads final : public core::BlockSource {
 public:
  explicit OwnReads(const core::BlockSource& inner) : inner_(inner) {}

  void follow(ReadAhead* ahead) { ahead_ = ahead; }

  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return read(offset, buffer, false);
  }
  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_fast(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    return read(offset, buffer, true);
  }
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return inner_.logical_sector_size(); }
  [[nodiscard]] std::vector<core::ByteInterval> unreadable_in(core::ByteInterval range) const override {
    return inner_.unreadable_in(range);
  }

 private:
  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read(std::uint64_t offset,
                                                                       std::span<std::uint8_t> buffer,
                                                                       bool fast) const {
    if (ahead_ == nullptr || buffer.empty() || offset > UINT64_MAX - buffer.size()) {
      return fast ? inner_.read_fast(offset, buffer) : inner_.read_at(offset, buffer);
    }
    ahead_->begin_own(core::ByteInterval{offset, offset + buffer.size()});
    auto got = fast ? inner_.read_fast(offset, buffer) : inner_.read_at(offset, buffer);
    ahead_->end_own(got && got->bytes_read >= buffer.size());
    return got;
  }

  const core::BlockSource& inner_;
  ReadAhead* ahead_ = nullptr;
};

// A candidate's reads on their way to the source: how far past the candidate
// they reached, and whether each came back whole. A size rule that turned a
// candidate down after whole reads within [p, p + reach) turns down a
// candidate at a later position with the same bytes there, as long as those
// bytes lie inside the source (what every size rule keeps to).
class ReachView final : public core::BlockSource {
 public:
  explicit ReachView(const core::BlockSource& inner) : inner_(inner) {}

  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_at(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    auto got = inner_.read_at(offset, buffer);
    note(offset, buffer.size(), got);
    return got;
  }
  [[nodiscard]] std::expected<core::ReadOutcome, core::ReadError> read_fast(
      std::uint64_t offset, std::span<std::uint8_t> buffer) const override {
    auto got = inner_.read_fast(offset, buffer);
    note(offset, buffer.size(), got);
    return got;
  }
  [[nodiscard]] std::uint64_t size() const override { return inner_.size(); }
  [[nodiscard]] std::uint32_t logical_sector_size() const override { return inner_.logical_sector_size(); }
  [[nodiscard]] std::vector<core::ByteInterval> unreadable_in(core::ByteInterval range) const override {
    return inner_.unreadable_in(range);
  }

  // A new candidate at `at`.
  void start(std::uint64_t at) {
    from_ = at;
    reach_ = 0;
    whole_ = true;
  }
  // How far past the candidate its reads reached, and whether every one
  // came back whole and began at or after it.
  [[nodiscard]] std::uint64_t reach() const { return reach_; }
  [[nodiscard]] bool whole() const { return whole_; }

 private:
  void note(std::uint64_t offset, std::size_t length,
            const std::expected<core::ReadOutcome, core::ReadError>& got) const {
    if (!got || got->bytes_read < length || offset < from_) {
      whole_ = false;
      return;
    }
    reach_ = std::max(reach_, offset - from_ + length);  // a whole read ends inside the source: no wrap
  }

  const core::BlockSource& inner_;
  std::uint64_t from_ = 0;
  mutable std::uint64_t reach_ = 0;
  mutable bool whole_ = true;
};

// The first `n` bytes of `a` and `b` that agree: how many.
std::size_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  constexpr std::size_t kBlock = 4'096;
  constexpr std::size_t kPiece = 64;
  std::size_t i = 0;
  while (n - i >= kBlock && std::memcmp(a + i, b + i, kBlock) == 0) i += kBlock;
  while (n - i >= kPiece && std::memcmp(a + i, b + i, kPiece) == 0) i += kPiece;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Scans one source: holds the chunk buffer and the files found so far.
class Scanner {
 public:
  // `view`, when given, is the source seen through a FastView: a test stops
  // at the first read that met an unreadable or skipped area.
  // `ahead` is the source as read past a chunk to measure a repeat.
  Scanner(const core::BlockSource& source, std::vector<CarvedFile>& found, std::unordered_set<std::string>& seen,
          const core::BlockSource& ahead, const FastView* view = nullptr)
      : source_(source), found_(found), seen_(seen), view_(view), reach_(source), ahead_(ahead), mp4_(source) {
    const auto formats = carved_formats();
    footers_.resize(formats.size());
    quiet_.resize(formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
      const FooterRule& rule = formats[i].footer;
      if (formats[i].shared == SharedSearch::Footer) {
        footers_[i] = std::make_unique<detail::FooterIndex>(source, rule.footer, rule.base, rule.limit);
        footer_rows_.push_back(i);
      }
      // A row whose signature sits at the start is tested only where its
      // first byte is; the others wherever a test runs.
      if (formats[i].signature_at == 0) {
        rows_by_first_[formats[i].signature[0]] |= detail::RowMask{1} << i;
      } else {
        far_rows_ |= detail::RowMask{1} << i;
      }
    }
  }

  // From now on every candidate is searched for on its own: a read of bytes
  // the source holds came back short or failed, so reads that cover the same
  // bytes differently need not agree.
  void search_each_alone() { alone_ = true; }

  // The next position of the chunk from `from` on where a signature test may
  // carve something. Within a footer type's quiet range (starts known to carve
  // nothing) that type's signature pair is left out of the pre-filter.
  // Positions that repeat, with the bytes that follow them, one already
  // turned down are passed over too.
  std::size_t next_position(const std::uint8_t* chunk, std::size_t n, std::size_t from, std::uint64_t chunk_start) {
    if (chunk_start != chunk_start_ || !chunk_seen_ || chunk != turned_down_in_) {
      enter_chunk(chunk_start);
      turned_down_in_ = chunk;
    }
    while (true) {
      // A file that starts inside one carved before is part of it, not a find
      // of its own: its start is not tested.
      if (const std::size_t past = past_carved(from, n, chunk_start); past != from) {
        turned_down_.clear();
        from = past;
      }
      if (from >= n) return n;
      detail::RowMask skip = 0;
      std::uint64_t horizon = UINT64_MAX;
      if (!alone_) {
        const std::uint64_t abs = chunk_start + from;
        for (const std::size_t i : footer_rows_) {
          if (quiet_[i].from <= abs && abs < quiet_[i].until) {
            skip |= detail::RowMask{1} << i;
            horizon = std::min(horizon, quiet_[i].until);
          }
        }
      }
      // While runs of repeats are passed over, a quiet row's signatures are
      // still named and turned down by what is known of them, so that a run
      // of them is passed over whole; once a chunk shows many such positions
      // that do not repeat, the quiet rows' pairs are left out for its rest.
      const detail::RowMask left_out = leave_out_ ? skip : 0;
      // The positions turned down so far were named with the pairs left out
      // then; a change in those starts the record again.
      if (left_out != turned_down_skip_) {
        turned_down_.clear();
        turned_down_skip_ = left_out;
      }
      std::size_t p = 0;
      if (left_out == 0) {
        p = detail::full_filter().next(chunk, n, from);
      } else {
        p = filter_without(left_out).next(chunk, n, from);
        // Beyond the horizon a left-out pair counts again.
        if (chunk_start + p > horizon) {
          from = static_cast<std::size_t>(horizon - chunk_start);
          continue;
        }
      }
      if (p >= n) return p;
      if (past_carved(p, n, chunk_start) != p) {
        from = p;
        continue;
      }
      // With pairs left out, positions past the horizon are named differently.
      const std::size_t cap = left_out == 0 || horizon - chunk_start >= n
                                  ? n
                                  : static_cast<std::size_t>(horizon - chunk_start);  // horizon > p here
      if (const std::size_t past = past_repeats(chunk, n, p, chunk_start, cap); past > p) {
        turned_down_.clear();
        unrepeated_ = 0;
        from = past;
        continue;
      }
      if (skip != 0 && ++unrepeated_ > kLeaveOutAfter) leave_out_ = true;
      return p;
    }
  }

  // Runs the signature tests of the format table at `pos` of the chunk in
  // their order and returns the length of the file carved there, or 0.
  std::uint64_t test_position(const std::uint8_t* chunk, std::size_t n, std::size_t pos, std::uint64_t abs) {
    const std::uint8_t* at = chunk + pos;
    const std::size_t available = n - pos;
    const auto formats = carved_formats();
    // Whether the verdict rests on the bytes [pos, pos + reach) alone, the
    // signature tests' included.
    bool local = !alone_;
    std::uint64_t reach = kLongestSignature;
    std::uint64_t back = 0;            // and on this many bytes before it
    std::uint64_t until = UINT64_MAX;  // and holds for positions before this one
    for (detail::RowMask rows = rows_by_first_[at[0]] | far_rows_; rows != 0; rows &= rows - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(rows));  // in table order
      const CarvedFormat& format = formats[i];
      if (!signature_at(at, available, format)) continue;
      // A file that would start before the source's start is turned down for
      // where the position is, not for its bytes.
      if (abs < format.start_before) {
        local = false;
        continue;
      }
      // A row whose signature sits further in carves from before the position,
      // and only a file that reaches past it.
      const std::uint64_t start = abs - format.start_before;
      reach_.start(start);
      auto s = size_of(i, start);
      if (s && *s <= format.start_before) s.reset();
      if (s && append(format, start, *s)) {
        turned_down_.clear();
        return *s - format.start_before;
      }
      if (format.shared == SharedSearch::None) {
        // A size that does not fit before the source's end is turned down at
        // any position with less room too; one that fits but could not be
        // read was judged by the read.
        const bool fits = s && *s <= source_.size() && start <= source_.size() - *s;
        if (fits || !reach_.whole()) local = false;
        const std::uint64_t read = reach_.reach();
        reach = std::max(reach, read > format.start_before ? read - format.start_before : 0);
        back = std::max<std::uint64_t>(back, format.start_before);
      } else if (formats[i].shared == SharedSearch::Footer && !s && quiet_[i].from <= abs && abs < quiet_[i].until) {
        // The footer search knows every start up to the quiet range's end
        // carves nothing, whatever the bytes.
        until = std::min(until, quiet_[i].until);
      } else {
        // Any other shared search answers from far beyond the candidate.
        local = false;
      }
      // A test whose reads met an unreadable area ends the tests here: the
      // position waits, so that a later test does not win in its place.
      if (view_ != nullptr && view_->hit()) {
        turned_down_.clear();
        return 0;
      }
    }
    // Near the chunk's end a signature may have been cut rather than absent.
    if (local && !alone_ && available >= kLongestSignature && chunk == turned_down_in_ && abs - pos == chunk_start_) {
      if (turned_down_.size() == kMostTurnedDown) {
        turned_down_.erase(turned_down_.begin(), turned_down_.begin() + kMostTurnedDown / 2);
      }
      const std::uint64_t head = head_at(at);
      last_with_head_[slot_of(head)] = Slot{pos, turned_down_.size()};
      turned_down_.push_back(TurnedDown{pos, reach, until, head, back});
    } else {
      turned_down_.clear();
    }
    return 0;
  }

 private:
  // A position tested since the record began, where every test turned the
  // candidate down on the bytes [pos, pos + reach) alone. The record holds
  // every position the pre-filter named since it began, in order.
  // A quiet footer row turned down there holds only up to its range's end.
  struct TurnedDown {
    std::size_t pos = 0;
    std::uint64_t reach = 0;
    std::uint64_t until = UINT64_MAX;
    std::uint64_t head = 0;  // its first 8 bytes, compared first
    std::uint64_t back = 0;  // the bytes before pos the verdict rests on too
  };
  // The last position turned down with a given first 8 bytes, by a hash of
  // them, and its place in the record then; stale once the record changed.
  struct Slot {
    std::size_t pos = 0;
    std::size_t index = SIZE_MAX;
  };
  static constexpr std::size_t kSlots = 16;
  static std::size_t slot_of(std::uint64_t head) {
    return static_cast<std::size_t>((head * 0x9E3779B97F4A7C15ULL) >> 60);
  }
  // The first 8 bytes at `at` (a turned-down position has at least 16).
  static std::uint64_t head_at(const std::uint8_t* at) {
    std::uint64_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
  }
  // The record keeps at most this many; a repeat is looked for only as far
  // as this many positions back.
  static constexpr std::size_t kMostTurnedDown = 1'024;
  static constexpr std::size_t kRepeatTries = 16;
  // Positions named in a chunk under a quiet range, and not passed over as
  // repeats, after which its quiet rows' pairs are left out.
  static constexpr std::size_t kLeaveOutAfter = 32;

  // Runs of repeated data: when the bytes from a position q turned down
  // earlier repeat at p, with period d = p - q, as far as r, then every
  // position of [q, p) was either named by the pre-filter and turned down on
  // its bytes, or not named on its bytes; a position d, 2d, ... further on
  // whose bytes up to its reach lie before r is the same. The first position
  // not known so (at most `cap`), or p when the bytes do not repeat.
  std::size_t past_repeats(const std::uint8_t* chunk, std::size_t n, std::size_t p, std::uint64_t chunk_start,
                           std::size_t cap) {
    if (alone_ || turned_down_.empty() || n - p < kLongestSignature) return p;
    // The last position turned down whose first 8 bytes are p's, if it is
    // still in the record and at most a few positions back.
    const std::uint64_t head = head_at(chunk + p);
    const Slot slot = last_with_head_[slot_of(head)];
    const std::size_t k = slot.index;
    if (k >= turned_down_.size() || turned_down_[k].pos != slot.pos || turned_down_[k].head != head ||
        turned_down_.size() - k > kRepeatTries) {
      return p;
    }
    const std::size_t q = slot.pos;
    if (std::memcmp(chunk + q, chunk + p, kLongestSignature) != 0) return p;
    std::uint64_t reach = kLongestSignature;
    std::uint64_t back = 0;
    for (std::size_t j = k; j < turned_down_.size(); ++j) {
      reach = std::max(reach, turned_down_[j].reach);
      back = std::max(back, turned_down_[j].back);
      // Past a quiet range's end its row counts again.
      if (turned_down_[j].until - chunk_start < cap)
        cap = static_cast<std::size_t>(turned_down_[j].until - chunk_start);
    }
    // A verdict that rests on bytes before its position holds at p only when
    // those before p repeat the ones before q.
    if (back > q || std::memcmp(chunk + q - back, chunk + p - back, static_cast<std::size_t>(back)) != 0) return p;
    // Where the repeat with this period ends: known already when an earlier
    // position measured it and p lies inside, else measured in the chunk;
    // past the chunk's end the source is read ahead as far as the chunk's
    // last position would need.
    const std::uint64_t d = p - q;
    const std::uint64_t at = chunk_start + p;
    if (d != repeat_.period || at < repeat_.from || at > repeat_.to) {
      const std::size_t same = common_prefix(chunk + q, chunk + p, n - p);
      repeat_ = Repeat{d, at, at + same, p + same < n};
    }
    extend_repeat(std::min(source_.size(), chunk_start + n - 1 + reach));
    // Known: the positions x >= p with x + reach <= the repeat's end.
    if (reach > repeat_.to - at) return p;
    const std::uint64_t past = repeat_.to - reach + 1 - chunk_start;
    return std::max(p, std::min(past < n ? static_cast<std::size_t>(past) : n, cap));
  }

  // Reads ahead of the known repeat until it reaches `want`, breaks, or a
  // read does not come back whole (the repeat is then taken to end there).
  // The reads are fast ones that leave no trace, and none touches an area
  // known to fail.
  void extend_repeat(std::uint64_t want) {
    constexpr std::uint64_t kAhead = 65'536;
    while (!repeat_.closed && repeat_.to < want) {
      const std::uint64_t block = std::min(kAhead, want - repeat_.to);
      const core::ByteInterval range{repeat_.to - repeat_.period, repeat_.to + block};
      ahead_bytes_.resize(static_cast<std::size_t>(range.length()));
      if (view_ != nullptr && view_->pending_in(range)) break;
      auto got = ahead_.read_fast(range.begin, ahead_bytes_);
      if (!got || got->bytes_read < ahead_bytes_.size()) break;
      const auto period = static_cast<std::size_t>(repeat_.period);
      const std::size_t same = common_prefix(ahead_bytes_.data(), ahead_bytes_.data() + period, block);
      repeat_.to += same;
      if (same < block) repeat_.closed = true;
    }
    if (repeat_.to < want) repeat_.closed = true;
  }

  // The footer search of one candidate: answered by the type's shared index
  // while the source delivers whole reads, else by a search of its own.
  std::optional<std::uint64_t> size_of(std::size_t type, std::uint64_t abs) {
    const CarvedFormat& format = carved_formats()[type];
    switch (format.shared) {
      case SharedSearch::Footer:
        return footer_size(*footers_[type], type, abs, format);
      case SharedSearch::BoxWalk:
        return box_walk_size(abs);
      case SharedSearch::None:
        // The JPEG walks share the steps they pass while reads agree.
        if (format.size == detail::jpeg_size && !alone_) return detail::jpeg_size_shared(reach_, abs, jpeg_walks_);
        break;
    }
    return format.size(reach_, abs);
  }

  std::optional<std::uint64_t> footer_size(detail::FooterIndex& index, std::size_t type, std::uint64_t abs,
                                           const CarvedFormat& format) {
    if (!alone_) {
      const auto answer = index.size_at(abs);
      if (answer.known) {
        if (!answer.size && answer.none_until > abs) quiet_[type] = Quiet{abs, answer.none_until};
        if (answer.size) return footer_line_end(source_, abs, *answer.size, format.footer);
        return answer.size;
      }
      search_each_alone();
    }
    return format.size(source_, abs);
  }

  // The MP4 box walk of one candidate, shared in the same way.
  std::optional<std::uint64_t> box_walk_size(std::uint64_t abs) {
    if (!alone_) {
      const auto answer = mp4_.size_at(abs);
      if (answer.known) return answer.size;
      search_each_alone();
    }
    return mp4_size(source_, abs);
  }

  // Reads the candidate's bytes, hashes them and keeps the record unless the
  // same contents were found before; a failed or short read drops the
  // candidate silently. A carved file counts as carved even when it is not
  // listed again: the scan skips its bytes all the same.
  // The bytes go into one buffer kept for the whole scan: a flood of large
  // carves then reuses its pages instead of faulting in and zeroing fresh ones
  // for every file. The read is the same single read of the whole file.
  // A row with subtypes names the file from the bytes read.
  bool append(const CarvedFormat& format, std::uint64_t abs, std::uint64_t size) {
    if (!read_data(abs, size)) {
      if (size <= source_.size() && abs <= source_.size() - size) search_each_alone();
      return false;
    }
    carved_.push_back(Span{abs, abs + size});
    const std::span<const std::uint8_t> bytes(data_.data(), static_cast<std::size_t>(size));
    std::string digest = core::sha256_hex(bytes);
    if (seen_.insert(digest).second) {
      found_.push_back(CarvedFile{
          std::string(carved_type_name(format, bytes)), std::move(digest), abs, size, 1.0F, {}, format.unvalidated});
    }
    return true;
  }

  // The pre-filter without the signature pairs of the rows in `skip`, built
  // once per scan for each set of rows left out.
  const detail::PairFilter& filter_without(detail::RowMask skip) {
    for (const auto& [mask, filter] : filters_) {
      if (mask == skip) return *filter;
    }
    filters_.emplace_back(skip, std::make_unique<detail::PairFilter>(detail::table_pairs(skip)));
    return *filters_.back().second;
  }

  // Starts [from, until) of one footer type known to carve nothing.
  struct Quiet {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
  };

  // The bytes [from, until) of one carved file (read whole, so until cannot wrap).
  struct Span {
    std::uint64_t from = 0;
    std::uint64_t until = 0;
  };

  // At a chunk's start: the files carved before that reach into it, as sorted,
  // merged spans. Within a chunk the scan steps over each file it carves, so
  // only these can hold a later position of the chunk; the chunk overlap is
  // where it steps back into them.
  void enter_chunk(std::uint64_t chunk_start) {
    chunk_start_ = chunk_start;
    chunk_seen_ = true;
    turned_down_.clear();
    leave_out_ = false;
    unrepeated_ = 0;
    std::erase_if(carved_, [&](const Span& s) { return s.until <= chunk_start; });
    std::sort(carved_.begin(), carved_.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    inside_.clear();
    for (const Span& s : carved_) {
      if (!inside_.empty() && s.from <= inside_.back().until) {
        inside_.back().until = std::max(inside_.back().until, s.until);
      } else {
        inside_.push_back(s);
      }
    }
    next_inside_ = 0;
  }

  // The first position at or after `pos` of the chunk that no file carved in
  // an earlier chunk holds (n when there is none). Positions only grow within
  // a chunk, so the spans are passed once.
  std::size_t past_carved(std::size_t pos, std::size_t n, std::uint64_t chunk_start) {
    const std::uint64_t abs = chunk_start + pos;
    while (next_inside_ < inside_.size() && inside_[next_inside_].until <= abs) ++next_inside_;
    if (next_inside_ == inside_.size() || inside_[next_inside_].from > abs) return pos;
    const std::uint64_t until = inside_[next_inside_].until;
    return until - chunk_start >= n ? n : static_cast<std::size_t>(until - chunk_start);
  }

  // read_file_data into data_: the range is judged before the buffer grows.
  bool read_data(std::uint64_t abs, std::uint64_t size) {
    if (!core::check_read_range(abs, static_cast<std::size_t>(size), source_.size())) return false;
    const auto length = static_cast<std::size_t>(size);
    if (data_.size() < length) data_.resize(length);
    auto read = source_.read_at(abs, std::span<std::uint8_t>(data_.data(), length));
    return read && read->bytes_read >= length;
  }

  const core::BlockSource& source_;
  std::vector<CarvedFile>& found_;
  // Identical contents are listed once, at the place they were found first.
  std::unordered_set<std::string>& seen_;
  const FastView* view_;
  // Per row of the table; a footer row's quiet range and shared search.
  std::vector<Quiet> quiet_;
  std::vector<std::unique_ptr<detail::FooterIndex>> footers_;
  std::vector<std::size_t> footer_rows_;  // the rows with a footer search, the only ones with quiet ranges
  // Bit i for row i: the rows whose signature begins with a byte, and those
  // whose signature sits further on.
  std::array<detail::RowMask, 256> rows_by_first_{};
  detail::RowMask far_rows_ = 0;
  std::vector<std::pair<detail::RowMask, std::unique_ptr<detail::PairFilter>>> filters_;
  // Every file carved whose bytes may still reach a later chunk, and the
  // merged spans of those reaching into the current one.
  std::vector<Span> carved_;
  std::vector<Span> inside_;
  std::size_t next_inside_ = 0;
  std::uint64_t chunk_start_ = 0;
  bool chunk_seen_ = false;
  std::vector<std::uint8_t> data_;
  // The size rules read through it, so a turned-down candidate's reach is known.
  ReachView reach_;
  // The positions of the current chunk turned down on their own bytes, in
  // order, with the chunk and the pairs left out when they were named.
  std::vector<TurnedDown> turned_down_;
  const std::uint8_t* turned_down_in_ = nullptr;
  std::array<Slot, kSlots> last_with_head_{};
  detail::RowMask turned_down_skip_ = 0;
  // The last repeat measured: source[y] == source[y - period] for y in
  // [from, to); closed when the byte at `to` breaks it, or nothing more is
  // known past it.
  struct Repeat {
    std::uint64_t period = 0;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool closed = true;
  };
  Repeat repeat_;
  // Where the repeat is read ahead past the chunk, and the buffer for it.
  const core::BlockSource& ahead_;
  std::vector<std::uint8_t> ahead_bytes_;
  // Whether the quiet rows' pairs are left out for the rest of the chunk, and
  // the positions named under a quiet range since the last run passed over.
  bool leave_out_ = false;
  std::size_t unrepeated_ = 0;
  detail::Mp4WalkIndex mp4_;
  detail::WalkMemo jpeg_walks_;
  bool alone_ = false;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, core::ReadError> read_file_data(const core::BlockSource& source,
                                                                         std::uint64_t offset, std::uint64_t length) {
  // The range is judged before the buffer exists, so a length the source cannot
  // back fails with the read's own error instead of an allocation.
  if (auto range = core::check_read_range(offset, static_cast<std::size_t>(length), source.size()); !range) {
    return std::unexpected(range.error());
  }
  std::vector<std::uint8_t> data(static_cast<std::size_t>(length), 0);
  auto read = source.read_at(offset, data);
  if (!read) return std::unexpected(read.error());
  if (read->bytes_read < data.size()) {
    return std::unexpected(core::ReadError{core::read_errors::Io{0, "read shorter than expected"}});
  }
  return data;
}

std::optional<std::pair<std::uint64_t, float>> carve_with_footer(const core::BlockSource& source, std::uint64_t start,
                                                                 const std::vector<std::uint8_t>& footer,
                                                                 std::uint64_t base, std::uint64_t max_len) {
  const std::uint64_t end = std::min(saturating_add(start, max_len), source.size());
  if (start >= end) return std::nullopt;
  const std::uint64_t length = footer.size();
  // Windows must overlap by the footer and still move forward.
  if (length >= kFooterWindow) return std::nullopt;
  std::vector<std::uint8_t> window(static_cast<std::size_t>(std::min(end - start, kFooterWindow)), 0);
  std::uint64_t pos = start;
  std::uint64_t rel = base;
  while (pos < end) {
    const auto want = static_cast<std::size_t>(std::min(end - pos, kFooterWindow));
    auto read = source.read_at(pos, std::span<std::uint8_t>(window.data(), want));
    if (!read || read->bytes_read == 0) return std::nullopt;
    const std::size_t m = std::min(read->bytes_read, want);
    if (length <= m) {
      const void* hit = length == 0 ? window.data() : ::memmem(window.data(), m, footer.data(), length);
      if (hit != nullptr) {
        const auto i = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(hit) - window.data());
        return std::pair{saturating_add(rel, i), 1.0F};
      }
    }
    if (m < kFooterWindow) return std::nullopt;
    pos += kFooterWindow - length;
    rel = saturating_add(rel, kFooterWindow - length);
  }
  return std::nullopt;
}

namespace {

// Adds `range` to the ordered, disjoint list `out`, joining what touches it.
void add_merged(std::vector<core::ByteInterval>& out, core::ByteInterval range) {
  if (!out.empty() && out.back().end >= range.begin) {
    out.back().end = std::max(out.back().end, range.end);
  } else {
    out.push_back(range);
  }
}

// Scans the chunks that cover positions [begin, end) through `source` with
// `scanner`; `chunk` is the buffer.
// Progress over the whole work: the source once, then the end of the carve,
// which reads the failed and skipped areas again. Its share grows as such
// areas are found, so the total may grow on a failing disk, and it is reached
// only when the carve is done.
class CarveProgress {
 public:
  CarveProgress(const CarveOptions& options, std::uint64_t size) : on_progress_(options.on_progress), size_(size) {}

  // The first pass has covered the source up to `done`, with `later` bytes
  // known to be read again at the end.
  void first_pass(std::uint64_t done, std::uint64_t later) const {
    report(std::min(done, size_), saturating_add(size_, later));
  }
  // The end of the carve begins: `work` bytes to read again.
  void begin_final(std::uint64_t work) {
    final_work_ = work;
    final_done_ = 0;
    report(size_, saturating_add(size_, final_work_));
  }
  // `bytes` more of the end's work are done.
  void advance(std::uint64_t bytes) {
    final_done_ = std::min(final_work_, saturating_add(final_done_, bytes));
    report(size_ + final_done_, saturating_add(size_, final_work_));
  }
  void finish() const {
    const std::uint64_t all = saturating_add(size_, final_work_);
    report(all, all);
  }

 private:
  void report(std::uint64_t done, std::uint64_t total) const {
    if (on_progress_) on_progress_(done, total);
  }

  const std::function<void(std::uint64_t, std::uint64_t)>& on_progress_;
  std::uint64_t size_;
  std::uint64_t final_work_ = 0;
  std::uint64_t final_done_ = 0;
};

std::expected<void, core::ReadError> scan_area(const core::BlockSource& source, Scanner& scanner,
                                               const CarveOptions& options, std::vector<std::uint8_t>& chunk,
                                               std::uint64_t begin, std::uint64_t end, CarveProgress& progress) {
  const std::uint64_t total = source.size();
  std::uint64_t chunk_start = begin;
  std::uint64_t reported = begin;  // the area's bytes counted as done so far
  while (chunk_start < end) {
    const std::uint64_t want = std::min(total - chunk_start, options.chunk_size);
    auto read = source.read_at(chunk_start, std::span<std::uint8_t>(chunk.data(), static_cast<std::size_t>(want)));
    if (!read) return std::unexpected(read.error());
    const std::size_t n = std::min(read->bytes_read, static_cast<std::size_t>(want));
    if (n < want) scanner.search_each_alone();
    if (n == 0) break;
    // Positions at or past `end` were tested by the first pass.
    const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(n, end - chunk_start));
    std::size_t pos = scanner.next_position(chunk.data(), n, 0, chunk_start);
    while (pos < limit) {
      const std::uint64_t carved = scanner.test_position(chunk.data(), n, pos, chunk_start + pos);
      const std::uint64_t step = carved == 0 ? 1 : carved;
      if (step >= n - pos) break;
      pos = scanner.next_position(chunk.data(), n, pos + static_cast<std::size_t>(step), chunk_start);
    }
    if (chunk_start + limit > reported) {
      progress.advance(chunk_start + limit - reported);
      reported = chunk_start + limit;
    }
    // The next chunk starts `overlap` bytes back, so that a signature across
    // the chunk's end is seen whole; none is needed once it would start at `end`.
    if (total - chunk_start <= options.chunk_size || chunk_start + want - options.overlap >= end) break;
    chunk_start += want - options.overlap;
  }
  return {};
}

// The end of the carve: the failed chunks' sectors are read once more each, the
// failed and skipped areas are carved through reads that zero-fill what cannot
// be read, and the candidates that waited are tested again. What is found is
// listed with the rest in order of position.
std::expected<void, core::ReadError> carve_failed_areas(const core::ResilientSource& resilient,
                                                        const std::vector<core::ByteInterval>& failed,
                                                        const std::vector<core::ByteInterval>& skipped,
                                                        std::vector<std::uint64_t> waiting, const CarveOptions& options,
                                                        std::vector<std::uint8_t>& chunk, CarveProgress& progress,
                                                        std::vector<CarvedFile>& found) {
  const std::uint64_t total = resilient.size();
  std::vector<core::ByteInterval> areas = failed;
  areas.insert(areas.end(), skipped.begin(), skipped.end());
  std::sort(areas.begin(), areas.end(), [](auto a, auto b) { return a.begin < b.begin; });
  std::vector<core::ByteInterval> merged;
  for (const auto area : areas) add_merged(merged, area);
  // Signatures that begin just before an area reach into it.
  const auto scan_from = [](core::ByteInterval area) {
    return area.begin - std::min<std::uint64_t>(area.begin, kLongestSignature - 1);
  };
  std::uint64_t work = 0;
  for (const auto area : failed) work = saturating_add(work, area.length());
  for (const auto area : merged) work = saturating_add(work, area.end - scan_from(area));
  progress.begin_final(work);

  // The failed chunks were read once: each of their sectors is read once
  // more on its own, so that the reads below find the bad ones known.
  const std::uint64_t sector = resilient.logical_sector_size() == 0 ? 512 : resilient.logical_sector_size();
  std::vector<std::uint8_t> one(static_cast<std::size_t>(sector), 0);
  for (const core::ByteInterval area : failed) {
    for (std::uint64_t pos = area.begin; pos < area.end;) {
      const std::uint64_t piece_end = std::min(area.end, (pos / sector + 1) * sector);
      auto read =
          resilient.read_at(pos, std::span<std::uint8_t>(one.data(), static_cast<std::size_t>(piece_end - pos)));
      if (!read) return std::unexpected(read.error());
      progress.advance(piece_end - pos);
      pos = piece_end;
    }
  }
  // Of identical contents the first in position stays: a file that waited is
  // not dropped for a copy of it found later on the disk.
  std::vector<CarvedFile> later;
  std::unordered_set<std::string> later_seen;
  Scanner rescan(resilient, later, later_seen, resilient);
  for (const auto area : merged) {
    if (auto scanned = scan_area(resilient, rescan, options, chunk, scan_from(area), area.end, progress); !scanned) {
      return std::unexpected(scanned.error());
    }
  }
  // The waiting candidates outside those areas are tested again in order;
  // one carved here covers those inside it, as in a chunk.
  std::sort(waiting.begin(), waiting.end());
  std::uint64_t carved_until = 0;
  std::array<std::uint8_t, kLongestSignatureEnd> head{};
  for (const std::uint64_t at : waiting) {
    if (at < carved_until) continue;
    const auto inside = std::find_if(merged.begin(), merged.end(), [&](auto a) { return a.begin <= at && at < a.end; });
    if (inside != merged.end()) continue;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), total - at));
    head.fill(0);
    auto read = resilient.read_at(at, std::span<std::uint8_t>(head.data(), length));
    if (!read) return std::unexpected(read.error());
    const std::uint64_t carved = rescan.test_position(head.data(), read->bytes_read, 0, at);
    if (carved != 0) carved_until = at + carved;
  }
  found.insert(found.end(), std::make_move_iterator(later.begin()), std::make_move_iterator(later.end()));
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; });
  std::unordered_set<std::string> kept;
  std::erase_if(found, [&](const CarvedFile& file) { return !kept.insert(file.sha256).second; });
  // A file over unreadable sectors lists them, relative to its start.
  for (auto& file : found) {
    for (const auto bad : resilient.unreadable_in(core::ByteInterval{file.offset, file.offset + file.size})) {
      file.unreadable.push_back(core::ByteInterval{bad.begin - file.offset, bad.end - file.offset});
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<CarvedFile>, core::ReadError> carve_source(const core::BlockSource& source,
                                                                     const CarveOptions& options) {
  std::vector<CarvedFile> found;
  const std::uint64_t total = source.size();
  if (total == 0) return found;
  // An overlap not below the chunk size would scan the same chunk forever.
  if (options.overlap >= options.chunk_size) return std::unexpected(core::ReadError::io(EINVAL));

  // The carve's own retry layer: over a source that already zero-fills it
  // finds nothing more, over a plain one it keeps the carve going.
  core::BadSectorMap own_map;
  const core::ResilientSource resilient(source, own_map);
  OwnReads reads(resilient);
  FastView view(reads);
  std::unordered_set<std::string> seen;
  Scanner scanner(view, found, seen, reads, &view);
  CarveProgress progress(options, total);

  // Candidate positions whose reads met an unreadable or skipped area; they
  // are tested again at the end, when the view's failed and skipped areas
  // have been read.
  std::vector<std::uint64_t> waiting;
  const std::uint64_t max_skip = std::clamp(total / kMaxSkipShare, kFirstSkip, kMaxSkip);
  std::uint64_t skip = 0;

  // One buffer serves every chunk: no chunk is larger than the source.
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min(total, options.chunk_size)), 0);
  // With a second processor and a source that reads plainly from a file, the
  // chunks are read ahead (a source of one chunk has no next one); the ring
  // holds eight chunks, so only chunks of a few MiB are.
  std::optional<ReadAhead> ahead;
  if (total > options.chunk_size && options.chunk_size <= kLargestChunkReadAhead && usable_processors() > 1 &&
      resilient.plain_file_range(core::ByteInterval{0, total})) {
    ahead.emplace(options.chunk_size);
    reads.follow(&*ahead);
  }
  // The chunks asked for ahead: those of a source that delivers every read
  // whole, each the overlap back from the end of the one before.
  std::uint64_t next_ahead = 0;
  bool asking = ahead.has_value();
  const auto ask_ahead = [&] {
    bool asked = false;
    for (std::size_t room = asking ? ahead->room() : 0; room > 0 && asking; --room, asked = true) {
      const auto length = static_cast<std::size_t>(std::min(total - next_ahead, options.chunk_size));
      const auto file = resilient.plain_file_range(core::ByteInterval{next_ahead, next_ahead + length});
      if (!file) {
        asking = false;
        break;
      }
      ahead->post(next_ahead, length, *file);
      if (total - next_ahead < options.chunk_size) {
        asking = false;
        asked = true;
        break;
      }
      next_ahead += options.chunk_size - options.overlap;
    }
    if (asked) ahead->wake();
  };
  ask_ahead();
  std::uint64_t chunk_start = 0;
  std::uint64_t done = 0;  // furthest byte scanned, for progress; never goes back
  while (chunk_start < total) {
    std::uint64_t want = std::min(total - chunk_start, options.chunk_size);
    if (want == 0) break;
    // An area a candidate's read failed on is not read again in chunks; a
    // chunk stops short of it.
    if (const auto pending = view.pending_in(core::ByteInterval{chunk_start, chunk_start + want})) {
      if (pending->begin <= chunk_start) {
        chunk_start = pending->end;
        continue;
      }
      want = pending->begin - chunk_start;
    }
    const bool whole = want == std::min(total - chunk_start, options.chunk_size);
    std::optional<std::expected<core::ReadOutcome, core::ReadError>> read;
    view.show_plain_chunk(nullptr, 0, 0);
    bool plain = false;
    if (ahead) {
      const core::ByteInterval range{chunk_start, chunk_start + want};
      const auto taken = ahead->take(chunk_start, static_cast<std::size_t>(want), chunk);
      if (taken.kind == ReadAhead::Taken::Kind::Failed) {
        read = std::unexpected(core::ReadError::io(taken.error));
      } else if (taken.kind == ReadAhead::Taken::Kind::Bytes && resilient.plain_file_range(range)) {
        // Read as the source would have read it: recorded as read.
        resilient.note_plain_read(core::ByteInterval{chunk_start, chunk_start + taken.bytes});
        read = core::ReadOutcome{chunk_start, taken.bytes};
        plain = true;
      }
      if (taken.kind == ReadAhead::Taken::Kind::Bytes) ask_ahead();
    }
    if (!read)
      read = reads.read_fast(chunk_start, std::span<std::uint8_t>(chunk.data(), static_cast<std::size_t>(want)));
    if (!*read) {
      if (!core::is_unreadable_error(read->error())) return std::unexpected(read->error());
      // Skip ahead, further after each failure in a row, and come back later.
      const core::ByteInterval bad{chunk_start, chunk_start + want};
      view.add_failed(bad);
      skip = skip == 0 ? kFirstSkip : std::min(skip * 2, max_skip);
      std::uint64_t next = std::min(total - bad.end, skip) + bad.end;
      // A skip ends where an area known already begins.
      if (const auto pending = view.pending_in(core::ByteInterval{bad.end, next})) next = pending->begin;
      if (next > bad.end) view.add_skipped(core::ByteInterval{bad.end, next});
      done = std::max(done, next);
      progress.first_pass(done, view.later_work());
      chunk_start = next;
      continue;
    }
    skip = 0;
    const std::size_t n = std::min((*read)->bytes_read, static_cast<std::size_t>(want));
    if (n < want) scanner.search_each_alone();
    if (n == 0) break;
    if (plain) view.show_plain_chunk(chunk.data(), chunk_start, n);

    // Only positions where a signature can begin are tested; after a carved
    // file the scan goes on behind it.
    std::size_t pos = scanner.next_position(chunk.data(), n, 0, chunk_start);
    while (pos < n) {
      view.clear_hit();
      const std::uint64_t carved = scanner.test_position(chunk.data(), n, pos, chunk_start + pos);
      if (carved == 0 && view.hit()) waiting.push_back(chunk_start + pos);
      const std::uint64_t step = carved == 0 ? 1 : carved;
      if (step >= n - pos) break;
      pos = scanner.next_position(chunk.data(), n, pos + static_cast<std::size_t>(step), chunk_start);
    }

    done = std::max(done, chunk_start + n);
    progress.first_pass(done, view.later_work());
    if (!whole) {
      // The chunk stopped short of a failed area; the scan goes on behind it.
      chunk_start += want;
      continue;
    }
    if (n < want) {
      // A read that stops short (a failing disk does so before a bad sector)
      // leaves the rest of the chunk unread: the next chunk starts where it
      // stopped, a signature's length back.
      chunk_start += n > kLongestSignature ? n - (kLongestSignature - 1) : n;
      continue;
    }
    if (total - chunk_start < options.chunk_size) break;  // that was the final, shorter chunk
    chunk_start += want < options.overlap ? 0 : want - options.overlap;
  }
  view.show_plain_chunk(nullptr, 0, 0);
  reads.follow(nullptr);
  ahead.reset();

  if (!view.failed().empty() || !view.skipped().empty() || !waiting.empty()) {
    if (auto ended = carve_failed_areas(resilient, view.failed(), view.skipped(), std::move(waiting), options, chunk,
                                        progress, found);
        !ended) {
      return std::unexpected(ended.error());
    }
  }
  progress.finish();
  return found;
}

}  // namespace data_recovery::file_carver
