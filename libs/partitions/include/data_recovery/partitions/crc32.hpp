#pragma once
// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and
// final xor 0xFFFFFFFF), the check value of GPT headers and entry arrays.

#include <cstdint>
#include <span>

namespace data_recovery::partitions {

// Continues a CRC-32 over `bytes`; start with crc32_update(0, ...) on the first span.
[[nodiscard]] std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> bytes);

[[nodiscard]] inline std::uint32_t crc32(std::span<const std::uint8_t> bytes) { return crc32_update(0, bytes); }

}  // namespace data_recovery::partitions
