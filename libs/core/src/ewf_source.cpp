/*
 * Reads a disk image kept as a set of EWF segment files through libewf. open finds the segments,
 * checks that each header records its place in the set, opens the handle and turns the acquisition
 * errors noted in the image into byte ranges. Reads go through read_locked, which also gathers the
 * chunks libewf found to fail their checksum; read_stored hands the bytes over regardless, while
 * read_at refuses a range that touches either kind of error. The mutex in Handle guards the libewf
 * handle and the checksum list, whereas the acquisition ranges are filled in open and not changed
 * afterwards.
 */
#include "data_recovery/core/ewf_source.hpp"

#include <libewf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "data_recovery/core/image_set_names.hpp"

namespace data_recovery::core {

struct EwfSource::Handle {
  libewf_handle_t* handle = nullptr;
  mutable std::mutex lock;
  // Chunks found to fail their checksum, merged and in order, and how many
  // of libewf's entries they came from.
  mutable std::vector<ByteInterval> checksum_errors;
  // Index of the first libewf entry not yet looked at, so that a read merges only what is new.
  mutable std::uint32_t checksum_entries_seen = 0;
  // Also cleans up when open returns early after creating the Handle. The pointer is still null if
  // libewf could not initialize it.
  ~Handle() {
    if (handle == nullptr) return;
    libewf_handle_close(handle, nullptr);
    libewf_handle_free(&handle, nullptr);
  }
};

namespace {

// libewf's description of an error, and the error freed.
std::string take_error_text(libewf_error_t*& error) {
  if (error == nullptr) return "unknown error";
  std::array<char, 1024> text{};
  const int length = libewf_error_sprint(error, text.data(), text.size());
  libewf_error_free(&error);
  if (length <= 0) return "unknown error";
  // Trailing newlines and full stops are cut because callers place the text at the end of their
  // own message.
  std::string message(text.data());
  while (!message.empty() && (message.back() == '\n' || message.back() == '.')) message.pop_back();
  return message;
}

ReadError set_error(std::string message) { return ReadError{read_errors::ImageSet{std::move(message)}}; }

// Adds `range` to the ordered, disjoint `ranges`, merging what it touches.
void merge_into(std::vector<ByteInterval>& ranges, ByteInterval range) {
  if (range.begin >= range.end) return;
  // The ends of ordered, disjoint ranges ascend, so a binary search works. The comparison is
  // strict to let adjoining ranges merge: adding [512, 1024) to [0, 512) and [2048, 2560) stops at
  // the first, whose end 512 is not below 512, and leaves [0, 1024) and [2048, 2560).
  auto it = std::lower_bound(ranges.begin(), ranges.end(), range,
                             [](const ByteInterval& a, const ByteInterval& b) { return a.end < b.begin; });
  while (it != ranges.end() && it->begin <= range.end) {
    range.begin = std::min(range.begin, it->begin);
    range.end = std::max(range.end, it->end);
    // erase returns the position after the removed range, which remains the right place for the
    // insert below.
    it = ranges.erase(it);
  }
  ranges.insert(it, range);
}

// Sectors [first, first + count) as bytes, clipped to the media.
ByteInterval sector_range(std::uint64_t first, std::uint64_t count, std::uint32_t sector_size, std::uint64_t size) {
  // sector_size must not be zero; open puts 512 in its place.
  const std::uint64_t limit = size / sector_size;
  const std::uint64_t begin = std::min(first, limit);
  // Limiting count to the sectors that remain keeps the sum from overflowing when a damaged entry
  // gives a huge count.
  const std::uint64_t end = std::min(limit, begin + std::min(count, limit - begin));
  // A range reaching the last whole sector also takes in a partial tail. With 1300 bytes and
  // 512-byte sectors the limit is 2, so sector 1 alone becomes [512, 1300).
  return ByteInterval{begin * sector_size, end == limit ? size : end * sector_size};
}

// The first 13 bytes of a segment file, or nothing when it cannot be read.
std::optional<std::array<std::uint8_t, 13>> segment_header(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  // Thirteen bytes are what ewf_segment_number needs, its last field being the two bytes at offset
  // 11.
  std::array<std::uint8_t, 13> header{};
  const std::size_t got = std::fread(header.data(), 1, header.size(), file);
  std::fclose(file);
  if (got != header.size()) return std::nullopt;
  return header;
}

std::optional<std::string> stored_hash(libewf_handle_t* handle, std::string_view identifier) {
  std::array<std::uint8_t, 160> value{};
  const int found = libewf_handle_get_utf8_hash_value(handle, reinterpret_cast<const std::uint8_t*>(identifier.data()),
                                                      identifier.size(), value.data(), value.size(), nullptr);
  if (found != 1) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(value.data()));
  for (char& c : text) {
    // verify_image compares hashes as text and the computed ones are in lower case, so upper-case
    // digits would show as a mismatch.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// Keeps the order of `known` and drops what lies outside, so an empty result means no overlap;
// read_at relies on that as its test.
std::vector<ByteInterval> clip_ranges(const std::vector<ByteInterval>& known, ByteInterval range) {
  std::vector<ByteInterval> out;
  for (const auto& r : known) {
    const std::uint64_t begin = std::max(r.begin, range.begin);
    const std::uint64_t end = std::min(r.end, range.end);
    if (begin < end) out.push_back({begin, end});
  }
  return out;
}

EwfSource::~EwfSource() = default;

std::expected<std::unique_ptr<EwfSource>, ReadError> EwfSource::open(const std::filesystem::path& path) {
  const std::string shown = display_path(path);
  libewf_error_t* error = nullptr;
  char** names = nullptr;
  int count = 0;
  const std::string& native = path.native();
  if (libewf_glob(native.c_str(), native.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) != 1) {
    return std::unexpected(
        set_error(fmt::format("EWF set {}: cannot find its segments: {}", shown, take_error_text(error))));
  }
  // The paths are copied because the names belong to libewf and are freed on every way out below,
  // while the segments are kept in the source.
  std::vector<std::filesystem::path> segments;
  segments.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) segments.emplace_back(names[i]);

  // libewf takes segments in the order of their names and does not check the
  // numbers their headers record, so a renamed segment would read as the
  // wrong part of the disk: each header must name its place.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto header = segment_header(segments[i]);
    const auto number = header ? ewf_segment_number(*header) : std::nullopt;
    if (!number) {
      libewf_glob_free(names, count, nullptr);
      return std::unexpected(set_error(
          fmt::format("EWF set {}: segment {} is not an EWF segment file", shown, display_path(segments[i]))));
    }
    // Segment numbers start at 1, so the file at index 2 must record 3.
    if (*number != i + 1) {
      libewf_glob_free(names, count, nullptr);
      return std::unexpected(set_error(fmt::format("EWF set {}: segment {} is segment number {} of its set, not {}",
                                                   shown, display_path(segments[i]), *number, i + 1)));
    }
  }

  std::unique_ptr<EwfSource> source(new EwfSource());
  source->handle_ = std::make_unique<Handle>();
  // A reference into the Handle, so that libewf stores its pointer directly where the destructor
  // will free it.
  libewf_handle_t*& handle = source->handle_->handle;
  if (libewf_handle_initialize(&handle, &error) != 1) {
    libewf_glob_free(names, count, nullptr);
    return std::unexpected(set_error(fmt::format("EWF set {}: {}", shown, take_error_text(error))));
  }
  const int opened = libewf_handle_open(handle, names, count, LIBEWF_OPEN_READ, &error);
  libewf_glob_free(names, count, nullptr);
  if (opened != 1) {
    return std::unexpected(
        set_error(fmt::format("EWF set {}: libewf cannot open it: {}", shown, take_error_text(error))));
  }
  // A chunk whose checksum fails is delivered as stored, as ewfverify hashes
  // it; read_at refuses it anyway.
  libewf_handle_set_read_zero_chunk_on_error(handle, 0, nullptr);
  // A set whose last segment does not end it (one missing after it, or one
  // missing in between, where the search for names stopped) is damaged.
  if (libewf_handle_segment_files_corrupted(handle, nullptr) != 0) {
    // Names the segment that would follow the last one found, such as E04 after E03. A name with
    // no successor gets the general message instead.
    const auto next = next_ewf_segment_name(segments.back().native());
    if (next) {
      return std::unexpected(set_error(
          fmt::format("EWF set {}: segment {} is missing", shown, display_path(std::filesystem::path(*next)))));
    }
    return std::unexpected(set_error(fmt::format("EWF set {}: its segment files are damaged", shown)));
  }

  size64_t media_size = 0;
  std::uint32_t sector_size = 0;
  std::uint32_t chunk_size = 0;
  if (libewf_handle_get_media_size(handle, &media_size, &error) != 1 ||
      libewf_handle_get_bytes_per_sector(handle, &sector_size, &error) != 1 ||
      libewf_handle_get_chunk_size(handle, &chunk_size, &error) != 1) {
    return std::unexpected(set_error(fmt::format("EWF set {}: {}", shown, take_error_text(error))));
  }
  source->segments_ = std::move(segments);
  source->size_ = media_size;
  source->sector_size_ = sector_size == 0 ? 512 : sector_size;
  source->chunk_size_ = chunk_size;

  std::uint32_t acquiry = 0;
  // These errors are extra information: if the count cannot be had the list stays empty, and an
  // entry that cannot be fetched is skipped, without failing the open.
  if (libewf_handle_get_number_of_acquiry_errors(handle, &acquiry, nullptr) == 1) {
    for (std::uint32_t i = 0; i < acquiry; ++i) {
      std::uint64_t first = 0;
      std::uint64_t sectors = 0;
      if (libewf_handle_get_acquiry_error(handle, i, &first, &sectors, nullptr) != 1) continue;
      merge_into(source->acquiry_errors_, sector_range(first, sectors, source->sector_size_, source->size_));
    }
  }
  return source;
}

// Must be called with the lock held, since it uses the libewf handle and changes the shared list.
void EwfSource::collect_checksum_errors() const {
  std::uint32_t count = 0;
  if (libewf_handle_get_number_of_checksum_errors(handle_->handle, &count, nullptr) != 1) return;
  for (std::uint32_t i = handle_->checksum_entries_seen; i < count; ++i) {
    std::uint64_t first = 0;
    std::uint64_t sectors = 0;
    if (libewf_handle_get_checksum_error(handle_->handle, i, &first, &sectors, nullptr) != 1) continue;
    merge_into(handle_->checksum_errors, sector_range(first, sectors, sector_size_, size_));
  }
  // Entries that could not be fetched count as seen too and are not tried again. The maximum keeps
  // the index from moving back.
  handle_->checksum_entries_seen = std::max(handle_->checksum_entries_seen, count);
}

// The caller holds the lock. Taking it here would deadlock, and read_at has to keep it from the
// read until it has checked the list.
std::expected<ReadOutcome, ReadError> EwfSource::read_locked(std::uint64_t offset,
                                                             std::span<std::uint8_t> buffer) const {
  if (auto checked = check_read_range(offset, buffer.size(), size_); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  libewf_error_t* error = nullptr;
  const ssize_t got =
      libewf_handle_read_random(handle_->handle, buffer.data(), buffer.size(), static_cast<off64_t>(offset), &error);
  // Comes before the result is tested, so that chunks found bad during a failed read are recorded
  // as well.
  collect_checksum_errors();
  if (got < 0) {
    libewf_error_free(&error);
    return std::unexpected(ReadError::io(EIO));
  }
  return ReadOutcome{offset, static_cast<std::size_t>(got)};
}

std::expected<ReadOutcome, ReadError> EwfSource::read_stored(std::uint64_t offset,
                                                             std::span<std::uint8_t> buffer) const {
  const std::lock_guard guard(handle_->lock);
  return read_locked(offset, buffer);
}

std::expected<ReadOutcome, ReadError> EwfSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  const std::lock_guard guard(handle_->lock);
  auto read = read_locked(offset, buffer);
  if (!read) return read;
  // Only bytes actually delivered are tested, and one bad byte refuses them all. With [32768,
  // 65536) bad, 4096 bytes read at 30000 end at 34096 and are refused, though the buffer has
  // already been filled.
  const ByteInterval range{offset, offset + read->bytes_read};
  if (!clip_ranges(acquiry_errors_, range).empty() || !clip_ranges(handle_->checksum_errors, range).empty()) {
    return std::unexpected(ReadError::io(EIO));
  }
  return read;
}

// Checksum errors become known only as reads come upon them, so a part of the image not yet read
// may have bad chunks that are missing here.
std::vector<ByteInterval> EwfSource::unreadable_in(ByteInterval range) const {
  std::vector<ByteInterval> all = acquiry_errors_;
  {
    const std::lock_guard guard(handle_->lock);
    for (const auto& r : handle_->checksum_errors) merge_into(all, r);
  }
  return clip_ranges(all, range);
}

std::vector<ByteInterval> EwfSource::checksum_errors() const {
  const std::lock_guard guard(handle_->lock);
  return handle_->checksum_errors;
}

// Takes the lock because looking up a hash uses the same libewf handle as reads do. A hash the
// image lacks is left empty.
StoredHashes EwfSource::stored_hashes() const {
  const std::lock_guard guard(handle_->lock);
  return StoredHashes{stored_hash(handle_->handle, "MD5"), stored_hash(handle_->handle, "SHA1"),
                      stored_hash(handle_->handle, "SHA256")};
}

}  // namespace data_recovery::core
