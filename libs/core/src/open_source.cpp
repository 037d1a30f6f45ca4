/*
 * Chooses the reader for a path, trying the most certain evidence first. The path is opened as a
 * file, and a block device is taken as it is. Otherwise the first eight bytes are compared with
 * the known evidence-file signatures, then the name is tried as part of a split set. What matches
 * nothing is served as one plain file, through the handle opened at the start.
 */
#include "data_recovery/core/open_source.hpp"

#include <array>

#include <fmt/format.h>

#include "data_recovery/core/ewf_source.hpp"
#include "data_recovery/core/image_set_names.hpp"
#include "data_recovery/core/split_raw_source.hpp"

namespace data_recovery::core {

std::expected<std::unique_ptr<BlockSource>, ReadError> open_source(const std::filesystem::path& path) {
  auto file = FileBlockSource::open_disk(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (file->is_block_device()) return std::make_unique<FileBlockSource>(std::move(*file));

  // An EWF image is known by its signature, whatever its name.
  std::array<std::uint8_t, 8> lead{};
  // A file under eight bytes is not read here, and a failed read is not reported: both go on to
  // the name check.
  const auto got = file->size() >= lead.size() ? file->read_at(0, lead) : std::expected<ReadOutcome, ReadError>{};
  if (got && got->bytes_read == lead.size()) {
    if (has_ewf_signature(lead)) {
      auto ewf = EwfSource::open(path);
      if (!ewf) return std::unexpected(std::move(ewf.error()));
      return std::unique_ptr<BlockSource>(std::move(*ewf));
    }
    if (has_ewf2_signature(lead)) {
      return std::unexpected(ReadError{read_errors::ImageSet{fmt::format(
          "{} is an Ex01 (EWF version 2) image, which this build's libewf cannot read", display_path(path))}});
    }
    if (has_lvf_signature(lead)) {
      return std::unexpected(ReadError{read_errors::ImageSet{fmt::format(
          "{} is a logical evidence file (L01), which holds files rather than a disk image", display_path(path))}});
    }
  }
  // A split raw image is known by its parts' names.
  if (auto split = SplitRawSource::open_set(path)) {
    // A name that belongs to a set whose opening failed is an error, not a reason to serve one
    // part as the whole image.
    if (!*split) return std::unexpected(std::move(split->error()));
    return std::unique_ptr<BlockSource>(std::move(**split));
  }
  return std::make_unique<FileBlockSource>(std::move(*file));
}

}  // namespace data_recovery::core
