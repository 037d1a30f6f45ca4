#pragma once
// Checked arithmetic for values that come from disk: a result that does not fit
// its type is reported as nothing, never wrapped.

#include <concepts>
#include <cstdint>
#include <optional>

namespace data_recovery::core {

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_add(T a, T b) {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_sub(T a, T b) {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
[[nodiscard]] constexpr std::optional<T> checked_mul(T a, T b) {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Returns a·b + c, or nothing when any step overflows 64 bits.
[[nodiscard]] constexpr std::optional<std::uint64_t> checked_mul_add(std::uint64_t a, std::uint64_t b,
                                                                     std::uint64_t c) {
  const auto product = checked_mul(a, b);
  if (!product) return std::nullopt;
  return checked_add(*product, c);
}

// Narrows a 64-bit value to the machine word, or nothing when it does not fit.
[[nodiscard]] constexpr std::optional<std::size_t> to_size(std::uint64_t value) {
  if (value > SIZE_MAX) return std::nullopt;
  return static_cast<std::size_t>(value);
}

}  // namespace data_recovery::core
