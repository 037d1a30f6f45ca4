// PostScript. A plain PostScript file has no structure to walk: its row ends
// it at the "%%EOF" comment by a footer search. The DOS binary EPS header
// (C5 D0 D3 C6) gives the offsets and lengths of its PostScript section and
// of its optional WMF and TIFF previews; the file ends at the furthest.

#include <algorithm>
#include <array>

#include "data_recovery/core/byte_view.hpp"
#include "data_recovery/core/checked.hpp"
#include "structure_walks.hpp"

namespace data_recovery::file_carver::detail {

namespace {

constexpr std::uint64_t kDosHeader = 30;
constexpr std::string_view kPsStart = "%!PS-Adobe-";
constexpr std::array<std::uint8_t, 4> kDosMagic = {0xC5, 0xD0, 0xD3, 0xC6};
// How far the first line of a text file is looked at for its EPSF version.
constexpr std::size_t kFirstLine = 64;

}  // namespace

std::optional<std::uint64_t> dos_eps_size(const core::BlockSource& source, std::uint64_t start) {
  const auto bytes = read_exactly(source, start, kDosHeader);
  if (!bytes) return std::nullopt;
  const core::ByteView header(*bytes);
  if (!header.starts_with_at(0, kDosMagic)) return std::nullopt;
  const std::uint64_t end = walk_end(source, start) - start;
  std::uint64_t size = kDosHeader;
  // The PostScript section, then the WMF and TIFF previews; a preview of
  // length 0 is absent, whatever its offset.
  for (std::size_t section = 0; section < 3; ++section) {
    const std::uint64_t offset = header.u32(4 + section * 8).value_or(0);
    const std::uint64_t length = header.u32(8 + section * 8).value_or(0);
    if (length == 0) {
      if (section == 0) return std::nullopt;
      continue;
    }
    if (offset < kDosHeader || offset > end || length > end - offset) return std::nullopt;
    size = std::max(size, offset + length);
  }
  // The PostScript section is what its header says it is.
  const std::uint64_t ps_at = header.u32(4).value_or(0);
  if (header.u32(8).value_or(0) < kPsStart.size()) return std::nullopt;
  const auto ps = read_exactly(source, start + ps_at, kPsStart.size());
  if (!ps || !core::ByteView(*ps).starts_with_at(0, kPsStart)) return std::nullopt;
  return size;
}

std::string_view postscript_subtype(std::span<const std::uint8_t> bytes) {
  const core::ByteView view(bytes);
  if (view.starts_with_at(0, kDosMagic)) return "EPS";
  // "%!PS-Adobe-3.0 EPSF-3.0": the first line names the EPSF version.
  const auto line_end =
      std::find_if(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), kFirstLine)),
                   [](std::uint8_t c) { return c == '\r' || c == '\n'; });
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::size_t>(line_end - bytes.begin()));
  return line.starts_with(kPsStart) && line.find(" EPSF-") != std::string_view::npos ? "EPS" : "";
}

}  // namespace data_recovery::file_carver::detail
