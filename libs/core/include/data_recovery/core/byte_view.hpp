#pragma once
// The one bounds-checked view over untrusted bytes. Every parser reads disk
// structures through it; a read outside the view yields nothing instead of
// touching memory it does not own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace data_recovery::core {

template <std::size_t N>
class FixedBytes;

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr explicit ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] constexpr std::size_t size() const { return bytes_.size(); }
  [[nodiscard]] constexpr bool empty() const { return bytes_.empty(); }
  [[nodiscard]] constexpr std::span<const std::uint8_t> bytes() const { return bytes_; }

  // True when [at, at + n) lies inside the view. Written so that it cannot
  // overflow: at <= size && n <= size - at.
  [[nodiscard]] constexpr bool has(std::size_t at, std::size_t n) const {
    return at <= bytes_.size() && n <= bytes_.size() - at;
  }

  // Returns the sub-view [at, at + n), or nothing when it leaves this view.
  [[nodiscard]] constexpr std::optional<ByteView> sub(std::size_t at, std::size_t n) const {
    if (!has(at, n)) return std::nullopt;
    return ByteView(bytes_.subspan(at, n));
  }
  // Returns the N bytes at `at` as a region whose fields read without further
  // checks, or nothing when they leave this view.
  template <std::size_t N>
  [[nodiscard]] constexpr std::optional<FixedBytes<N>> fixed(std::size_t at) const;

  // Returns the view from `at` to the end, or nothing when `at` is past the end.
  [[nodiscard]] constexpr std::optional<ByteView> from(std::size_t at) const {
    if (at > bytes_.size()) return std::nullopt;
    return ByteView(bytes_.subspan(at));
  }

  // Little-endian unsigned reads; nothing when the field leaves the view.
  [[nodiscard]] constexpr std::optional<std::uint8_t> u8(std::size_t at) const {
    if (!has(at, 1)) return std::nullopt;
    return bytes_[at];
  }
  [[nodiscard]] constexpr std::optional<std::uint16_t> u16(std::size_t at) const { return le<std::uint16_t>(at); }
  [[nodiscard]] constexpr std::optional<std::uint32_t> u32(std::size_t at) const { return le<std::uint32_t>(at); }
  [[nodiscard]] constexpr std::optional<std::uint64_t> u64(std::size_t at) const { return le<std::uint64_t>(at); }
  // Big-endian reads, for the few formats that store them (MP4 box sizes).
  [[nodiscard]] constexpr std::optional<std::uint16_t> u16_be(std::size_t at) const { return be<std::uint16_t>(at); }
  [[nodiscard]] constexpr std::optional<std::uint32_t> u32_be(std::size_t at) const { return be<std::uint32_t>(at); }
  [[nodiscard]] constexpr std::optional<std::uint64_t> u64_be(std::size_t at) const { return be<std::uint64_t>(at); }

  // Little-endian unsigned integer of `width` bytes (1..8); nothing when the
  // field leaves the view or the width is out of range.
  [[nodiscard]] constexpr std::optional<std::uint64_t> uint_le(std::size_t at, std::size_t width) const {
    if (width == 0 || width > 8 || !has(at, width)) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{bytes_[at + i]} << (8 * i);
    return value;
  }

  // Copies N bytes at `at` into an array; nothing when they leave the view.
  template <std::size_t N>
  [[nodiscard]] constexpr std::optional<std::array<std::uint8_t, N>> array(std::size_t at) const {
    if (!has(at, N)) return std::nullopt;
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = bytes_[at + i];
    return out;
  }

  // True when the bytes at `at` equal `pattern`; false when they leave the view.
  [[nodiscard]] constexpr bool starts_with_at(std::size_t at, std::span<const std::uint8_t> pattern) const {
    if (!has(at, pattern.size())) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (bytes_[at + i] != pattern[i]) return false;
    }
    return true;
  }
  [[nodiscard]] bool starts_with_at(std::size_t at, std::string_view pattern) const {
    return starts_with_at(
        at, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size()));
  }

 private:
  template <typename T>
  [[nodiscard]] constexpr std::optional<T> le(std::size_t at) const {
    if (!has(at, sizeof(T))) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (T{bytes_[at + i]} << (8 * i)));
    return value;
  }
  template <typename T>
  [[nodiscard]] constexpr std::optional<T> be(std::size_t at) const {
    if (!has(at, sizeof(T))) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | T{bytes_[at + i]});
    return value;
  }

  std::span<const std::uint8_t> bytes_{};
};

// A region of exactly N bytes whose length was checked once, when it was taken.
// Its reads name their offsets as template arguments, which the compiler checks
// against N, so they yield plain values: a structure's fixed fields are read
// after one length test instead of one test per field.
template <std::size_t N>
class FixedBytes {
 public:
  constexpr explicit FixedBytes(std::span<const std::uint8_t, N> bytes) : bytes_(bytes) {}
  constexpr explicit FixedBytes(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}

  // The first N bytes of `bytes`, or nothing when there are fewer.
  [[nodiscard]] static constexpr std::optional<FixedBytes> first_of(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < N) return std::nullopt;
    return FixedBytes(bytes.template first<N>());
  }

  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] constexpr std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  [[nodiscard]] constexpr ByteView view() const { return ByteView(bytes_); }

  template <std::size_t At>
  [[nodiscard]] constexpr std::uint8_t u8() const {
    static_assert(At < N, "field outside the region");
    return bytes_[At];
  }
  template <std::size_t At>
  [[nodiscard]] constexpr std::uint16_t u16() const {
    return le<std::uint16_t, At>();
  }
  template <std::size_t At>
  [[nodiscard]] constexpr std::uint32_t u32() const {
    return le<std::uint32_t, At>();
  }
  template <std::size_t At>
  [[nodiscard]] constexpr std::uint64_t u64() const {
    return le<std::uint64_t, At>();
  }
  template <std::size_t At>
  [[nodiscard]] constexpr std::uint32_t u32_be() const {
    return be<std::uint32_t, At>();
  }
  template <std::size_t At>
  [[nodiscard]] constexpr std::uint64_t u64_be() const {
    return be<std::uint64_t, At>();
  }
  // Count consecutive little-endian values of type T starting at At.
  template <typename T, std::size_t At, std::size_t Count>
  [[nodiscard]] constexpr std::array<T, Count> le_array() const {
    static_assert(Count <= N / sizeof(T) && At <= N - Count * sizeof(T), "fields outside the region");
    std::array<T, Count> out{};
    for (std::size_t k = 0; k < Count; ++k) out[k] = le_at<T>(At + k * sizeof(T));
    return out;
  }
  // Copies the M bytes at At.
  template <std::size_t At, std::size_t M>
  [[nodiscard]] constexpr std::array<std::uint8_t, M> array() const {
    static_assert(M <= N && At <= N - M, "field outside the region");
    std::array<std::uint8_t, M> out{};
    for (std::size_t i = 0; i < M; ++i) out[i] = bytes_[At + i];
    return out;
  }

 private:
  template <typename T, std::size_t At>
  [[nodiscard]] constexpr T le() const {
    static_assert(sizeof(T) <= N && At <= N - sizeof(T), "field outside the region");
    return le_at<T>(At);
  }
  template <typename T, std::size_t At>
  [[nodiscard]] constexpr T be() const {
    static_assert(sizeof(T) <= N && At <= N - sizeof(T), "field outside the region");
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | T{bytes_[At + i]});
    return value;
  }
  // Callers have placed [at, at + sizeof(T)) inside the region at compile time.
  template <typename T>
  [[nodiscard]] constexpr T le_at(std::size_t at) const {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (T{bytes_[at + i]} << (8 * i)));
    return value;
  }

  std::span<const std::uint8_t, N> bytes_;
};

template <std::size_t N>
constexpr std::optional<FixedBytes<N>> ByteView::fixed(std::size_t at) const {
  if (!has(at, N)) return std::nullopt;
  return FixedBytes<N>(bytes_.subspan(at).template first<N>());
}

}  // namespace data_recovery::core
