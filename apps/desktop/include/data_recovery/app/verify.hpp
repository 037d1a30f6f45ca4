#pragma once
// Verifying an image from the window and the CLI: the run, its JSON answer
// and its text.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "data_recovery/core/image_verify.hpp"
#include "data_recovery/core/job.hpp"

namespace data_recovery::app {

// Verifies the image at `path` (see core::verify_image); the error is the text
// the user sees, the same as other commands give for a missing source.
[[nodiscard]] std::expected<core::ImageVerification, std::string> run_image_verify(const std::string& path,
                                                                                   const core::JobContext& job);

// The answer of "run_image_verify":
//   {"container", "files", "size", "sectorSize", "chunkSize",
//    "containerIntact", "checksumErrors", "acquiryErrors" (arrays of
//    {"begin", "end"} bytes, end exclusive), "hashes" (an array of
//    {"algorithm", "computed", "stored" (null when not stored), "verdict"
//    ("match", "mismatch", "not_stored")}), "cancelled", "verified"}
[[nodiscard]] nlohmann::json image_verification_json(const core::ImageVerification& result);

// The CLI's text: the container and its state, the acquisition's unreadable
// ranges, one line per digest with its verdict, and the result.
[[nodiscard]] std::string image_verification_text(const core::ImageVerification& result);

}  // namespace data_recovery::app
