/*
 * Verifies a disk image and presents the outcome as JSON or as plain text. run_image_verify yields
 * either a core::ImageVerification or an error string, and both renderers only read that result,
 * so one run can feed either or both. A cancelled run is a flag inside the result, not an error,
 * so it reaches the renderers too.
 */
#include "data_recovery/app/verify.hpp"

#include <fmt/format.h>

#include "data_recovery/app/commands.hpp"
#include "data_recovery/core/block_source.hpp"

namespace data_recovery::app {

namespace {

// Passed through fmt::runtime, so the placeholder is not checked at compile time: a second {} here
// would throw fmt::format_error when the message is built.
constexpr std::string_view kSourceMissing = "找不到指定的來源映像檔或設備：{}";

// Starts from an explicit array, so no ranges give [] and not null. As in the input, end is
// exclusive.
nlohmann::json ranges_json(const std::vector<core::ByteInterval>& ranges) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& r : ranges) array.push_back({{"begin", r.begin}, {"end", r.end}});
  return array;
}

// "bytes 131072-163840 (sectors 256-319)", end exclusive in bytes, inclusive
// in sectors, as ewfverify names sectors.
std::string ranges_text(const std::vector<core::ByteInterval>& ranges, std::uint32_t sector_size) {
  std::string text;
  for (const auto& r : ranges) {
    if (!text.empty()) text += ", ";
    // The last sector comes from end - 1 because end is exclusive: with 512-byte sectors 163840 /
    // 512 would name sector 320, one too far. Needs a nonzero sector_size and ranges that are not
    // empty.
    text +=
        fmt::format("bytes {}-{} (sectors {}-{})", r.begin, r.end, r.begin / sector_size, (r.end - 1) / sector_size);
  }
  return text;
}

// Goes by the exact container string; zero files take the plural.
std::string_view file_noun(const core::ImageVerification& result) {
  if (result.container == "EWF") return result.files.size() == 1 ? "segment file" : "segment files";
  if (result.container == "split raw") return result.files.size() == 1 ? "part" : "parts";
  return result.files.size() == 1 ? "file" : "files";
}

}  // namespace

std::expected<core::ImageVerification, std::string> run_image_verify(const std::string& path,
                                                                     const core::JobContext& job) {
  // Checked before verification starts, so a missing source gets this message and not a read error
  // from core.
  if (!source_path_exists(path))
    return std::unexpected(fmt::format(fmt::runtime(kSourceMissing), core::lossy_utf8(path)));
  auto result = core::verify_image(path, job);
  if (!result) return std::unexpected(result.error().display());
  // *result is not a plain local variable, so without std::move the file list, ranges and hashes
  // would be copied.
  return std::move(*result);
}

nlohmann::json image_verification_json(const core::ImageVerification& result) {
  nlohmann::json object = nlohmann::json::object();
  object["container"] = result.container;
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : result.files) files.push_back(core::display_path(f));
  object["files"] = std::move(files);
  object["size"] = result.size;
  object["sectorSize"] = result.sector_size;
  object["chunkSize"] = result.chunk_size;
  object["containerIntact"] = result.container_intact();
  object["checksumErrors"] = ranges_json(result.checksum_errors);
  object["acquiryErrors"] = ranges_json(result.acquiry_errors);
  nlohmann::json hashes = nlohmann::json::array();
  for (const auto& h : result.hashes) {
    // A digest the image does not carry becomes null, which keeps it apart from an empty string.
    // Both branches are wrapped in json because the conditional needs one common type.
    hashes.push_back({{"algorithm", h.algorithm},
                      {"computed", h.computed},
                      {"stored", h.stored ? nlohmann::json(*h.stored) : nlohmann::json(nullptr)},
                      {"verdict", std::string(core::hash_verdict_name(h.verdict))}});
  }
  object["hashes"] = std::move(hashes);
  object["cancelled"] = result.cancelled;
  object["verified"] = result.verified();
  return object;
}

std::string image_verification_text(const core::ImageVerification& result) {
  // The parenthesis opened here is closed by the next statement, with or without a chunk size.
  std::string text = fmt::format("container: {}, {} {}, {} bytes ({}-byte sectors", result.container,
                                 result.files.size(), file_noun(result), result.size, result.sector_size);
  text += result.chunk_size != 0 ? fmt::format(", {}-byte chunks)\n", result.chunk_size) : ")\n";
  // The text gives these two lines for EWF alone, while the JSON has both range lists for every
  // container.
  if (result.container == "EWF") {
    text += result.checksum_errors.empty() ? std::string("container state: intact, no chunk fails its checksum\n")
                                           : fmt::format("container state: damaged, chunks fail their checksum at {}\n",
                                                         ranges_text(result.checksum_errors, result.sector_size));
    text += result.acquiry_errors.empty() ? std::string("acquisition: no unreadable ranges recorded\n")
                                          : fmt::format("acquisition: recorded as unreadable: {}\n",
                                                        ranges_text(result.acquiry_errors, result.sector_size));
  }
  // Returns before the digest loop: a partial read has no digest worth comparing.
  if (result.cancelled) {
    text +=
        fmt::format("stopped after {} of {} bytes: no digests\nresult: not verified\n", result.bytes_read, result.size);
    return text;
  }
  for (const auto& h : result.hashes) {
    switch (h.verdict) {
      case core::HashVerdict::Match:
        text += fmt::format("{}: {} matches the stored digest\n", h.algorithm, h.computed);
        break;
      case core::HashVerdict::Mismatch:
        // value_or covers an absent stored digest, which would otherwise be an invalid
        // dereference.
        text += fmt::format("{}: {} does not match the stored {}\n", h.algorithm, h.computed, h.stored.value_or(""));
        break;
      case core::HashVerdict::NotStored:
        text += fmt::format("{}: {} (not stored in the image)\n", h.algorithm, h.computed);
        break;
    }
  }
  text += result.verified() ? "result: verified\n" : "result: not verified\n";
  return text;
}

}  // namespace data_recovery::app
