// Splitting an arbitrary path text: the parent's components followed by the
// final component give back the path's components, and a file name is always
// that final component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data_recovery/core/path_parts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = data_recovery::core;
  const std::filesystem::path path(std::string(reinterpret_cast<const char*>(data), size));
  const auto components = core::path_components(path);
  const auto parent = core::path_parent(path);
  const auto name = core::path_file_name(path);

  if (parent) {
    if (components.empty()) std::abort();
    auto rebuilt = core::path_components(*parent);
    rebuilt.push_back(components.back());
    if (rebuilt != components) std::abort();
  } else if (!components.empty() && components != std::vector<std::string>{"/"}) {
    std::abort();  // only the root and the empty path lack a parent
  }
  if (name && (components.empty() || *name != components.back() || *name == "." || *name == "..")) std::abort();
  if (!core::same_components(path, path)) std::abort();
  return 0;
}
