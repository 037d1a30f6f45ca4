/*
 * Presents a set of numbered or lettered files as one continuous range of bytes. open_set parses
 * the given name, finds where the set starts, collects the parts that follow without a gap, then
 * opens each and checks its size. It has three outcomes: nothing when the path does not stand for
 * a set, an error when the set is broken or was entered at a later part, or a ready source.
 * read_at relies on the sizes checked there, since it finds a part by dividing the offset by the
 * first part's size.
 */
#include "data_recovery/core/split_raw_source.hpp"

#include <system_error>

#include <fmt/format.h>

#include "data_recovery/core/image_set_names.hpp"

namespace data_recovery::core {

namespace {

namespace fs = std::filesystem;

ReadError set_error(std::string message) { return ReadError{read_errors::ImageSet{std::move(message)}}; }

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The highest index of a file in `directory` named as a part of the set
// `name` belongs to, or nothing when there is none.
std::optional<std::uint64_t> highest_part(const fs::path& directory, const SplitName& name) {
  std::optional<std::uint64_t> highest;
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be listed, so the current directory
  // stands in for it. A listing error ends the loop, and whatever was found up to then is the
  // answer.
  for (fs::directory_iterator it(directory.empty() ? fs::path(".") : directory, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto other = parse_split_name(it->path().filename().native());
    // Prefix, suffix width and kind must all agree, so a set with another suffix width in the same
    // directory does not count as part of this one.
    if (!other || other->prefix != name.prefix || other->width != name.width || other->lettered != name.lettered) {
      continue;
    }
    if (!highest || other->index > *highest) highest = other->index;
  }
  return highest;
}

}  // namespace

std::optional<std::expected<std::unique_ptr<SplitRawSource>, ReadError>> SplitRawSource::open_set(
    const fs::path& path) {
  using Result = std::expected<std::unique_ptr<SplitRawSource>, ReadError>;
  const auto name = parse_split_name(path.filename().native());
  if (!name) return std::nullopt;
  const fs::path directory = path.parent_path();
  const auto sibling = [&](std::uint64_t index) -> std::optional<fs::path> {
    const auto part = split_part_name(*name, index);
    if (!part) return std::nullopt;
    return directory / *part;
  };

  // The set starts at 0 or, for numbered parts, at 1 when no part 0 exists.
  std::uint64_t first = 0;
  if (!name->lettered) {
    const auto zero = sibling(0);
    first = (zero && path_exists(*zero)) ? 0 : 1;
  }
  // Reached when a numbered name has index 0 but no such file exists, as first is then 1.
  if (name->index < first) return std::nullopt;
  if (name->index > first) {
    const auto first_path = sibling(first);
    if (!first_path || !path_exists(*first_path)) return std::nullopt;
    // The part number counts from the set's own start: index 3 is part 3 when the set begins at 1,
    // but part 4 when it begins at 0.
    return Result(std::unexpected(
        set_error(fmt::format("{} is part {} of a split raw image; open its first part {}", display_path(path),
                              name->index - first + 1, display_path(*first_path)))));
  }
  std::vector<fs::path> paths;
  // The run stops at the first index that has no file or no longer fits the name's suffix.
  for (std::uint64_t index = first;; ++index) {
    const auto part = sibling(index);
    if (!part || !path_exists(*part)) break;
    paths.push_back(*part);
  }
  const std::string shown = display_path(path);
  const std::uint64_t after = first + paths.size();
  const auto highest = highest_part(directory, *name);
  // A higher index beyond the run proves a gap. With parts 1, 2 and 4, first is 1 and two paths
  // were collected, so after is 3; highest is 4, and the error names part 3 as missing.
  if (!highest || *highest < after) {
    if (paths.size() < 2) return std::nullopt;  // no second part: a file of its own
  } else {
    // Both names exist within the suffix's width: a higher part was found.
    const fs::path missing = sibling(after).value_or(fs::path());
    const fs::path present = sibling(*highest).value_or(fs::path());
    return Result(std::unexpected(set_error(fmt::format("split raw image {}: part {} is missing, but {} is present",
                                                        shown, display_path(missing), display_path(present)))));
  }

  std::unique_ptr<SplitRawSource> source(new SplitRawSource());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto part = FileBlockSource::open_disk(paths[i]);
    if (!part) return Result(std::unexpected(std::move(part.error())));
    const std::uint64_t size = part->size();
    const bool last = i + 1 == paths.size();
    if (i == 0) {
      if (size == 0) {
        // A first part of size 0 must be refused because read_at divides by part_size_.
        return Result(std::unexpected(
            set_error(fmt::format("split raw image {}: part {} is empty", shown, display_path(paths[i])))));
      }
      source->part_size_ = size;
    } else if (!last && size != source->part_size_) {
      // Parts between the first and the last must match the first exactly, or every offset after
      // them would map to the wrong place.
      return Result(std::unexpected(
          set_error(fmt::format("split raw image {}: part {} holds {} bytes, not {} like {}", shown,
                                display_path(paths[i]), size, source->part_size_, display_path(paths[0])))));
    } else if (last && (size == 0 || size > source->part_size_)) {
      // The last part may be shorter than the others, but it may not be empty or longer.
      return Result(std::unexpected(set_error(
          fmt::format("split raw image {}: its last part {} holds {} bytes, where 1 to {} (the size of {}) fit", shown,
                      display_path(paths[i]), size, source->part_size_, display_path(paths[0])))));
    }
    source->size_ += size;
    source->parts_.push_back(std::move(*part));
  }
  source->paths_ = std::move(paths);
  return Result(std::move(source));
}

std::expected<ReadOutcome, ReadError> SplitRawSource::read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const {
  if (auto checked = check_read_range(offset, buffer.size(), size_); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::uint64_t at = offset + done;
    const std::size_t index = static_cast<std::size_t>(at / part_size_);
    const std::uint64_t within = at % part_size_;
    const FileBlockSource& part = parts_[index];
    // A read stops at the end of its part and the loop goes on in the next. With parts of 1000
    // bytes, 200 bytes at offset 1900 become 100 at 900 in part index 1, then 100 at 0 in index 2.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - done, part.size() - within));
    auto got = part.read_at(within, buffer.subspan(done, want));
    if (!got) {
      // A failure after some bytes were copied becomes a short read; the error itself is returned
      // when nothing was read.
      if (done > 0) break;
      return std::unexpected(std::move(got.error()));
    }
    done += got->bytes_read;
    // Going on after a short read could loop forever, because a count of 0 leaves done where it
    // was.
    if (got->bytes_read < want) break;
  }
  return ReadOutcome{offset, done};
}

}  // namespace data_recovery::core
