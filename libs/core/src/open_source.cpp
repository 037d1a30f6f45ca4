#include "data_recovery/core/open_source.hpp"

namespace data_recovery::core {

std::expected<std::unique_ptr<BlockSource>, ReadError> open_source(std::filesystem::path path) {
  auto file = FileBlockSource::open_disk(std::move(path));
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<FileBlockSource>(std::move(*file));
}

}  // namespace data_recovery::core
