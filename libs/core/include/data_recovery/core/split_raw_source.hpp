#pragma once
// A raw image cut into parts ("disk.001", "disk.002", ... or ".000" on, or
// "xaa", "xab", ... as split(1) names them) read as one source. The set is
// found from the first part's name and checked at open: every part present
// up to the last, none missing in between, and every part but the last of
// one size, the last no larger.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data_recovery/core/block_source.hpp"
#include "data_recovery/core/read_error.hpp"

namespace data_recovery::core {

class SplitRawSource final : public BlockSource {
 public:
  // When `path`'s name is that of a split part, opens its set: fails with
  // ImageSet when a part is missing or of the wrong size, or when `path` is
  // not the set's first part. Answers nothing when the name is not a split
  // part's or no second part exists, so that the file opens on its own.
  [[nodiscard]] static std::optional<std::expected<std::unique_ptr<SplitRawSource>, ReadError>> open_set(
      const std::filesystem::path& path);

  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override;
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  [[nodiscard]] const std::vector<std::filesystem::path>& parts() const { return paths_; }

 private:
  SplitRawSource() = default;
  std::vector<FileBlockSource> parts_;
  std::vector<std::filesystem::path> paths_;
  std::uint64_t part_size_ = 0;  // the size of every part but the last
  std::uint64_t size_ = 0;
};

}  // namespace data_recovery::core
