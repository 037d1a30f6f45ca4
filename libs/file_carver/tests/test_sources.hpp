#pragma once
// Sources and byte builders shared by the carver tests.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <vector>

#include "data_recovery/core/block_source.hpp"

namespace carver_test {

using data_recovery::core::BlockSource;
using data_recovery::core::ReadError;
using data_recovery::core::ReadOutcome;
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Bytes filler(std::size_t n, std::uint8_t value = 0x11) { return Bytes(n, value); }
inline void put(Bytes& into, std::size_t at, const Bytes& what) {
  if (into.size() < at + what.size()) into.resize(at + what.size(), 0x11);
  std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(at));
}
inline Bytes be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
                static_cast<int>(v & 0xFF)});
}
inline Bytes be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
inline void put_le32(Bytes& into, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) into[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le16(Bytes& into, std::size_t at, std::uint16_t v) {
  into[at] = static_cast<std::uint8_t>(v);
  into[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline const Bytes kPngSig = bytes({0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A});
inline const Bytes kPngEnd = bytes({0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82});
inline const Bytes kJpegSig = bytes({0xFF, 0xD8, 0xFF});
inline const Bytes kJpegEnd = bytes({0xFF, 0xD9});
inline const Bytes kZipSig = bytes({0x50, 0x4B, 0x03, 0x04});
inline const Bytes kZipEnd = bytes({0x50, 0x4B, 0x05, 0x06});
inline const Bytes kOleSig = bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1});

// An MP4 box: 4-byte big-endian size, type, then `body_len` bytes of body.
inline Bytes box(std::uint32_t size, std::string_view type, std::size_t body_len = 0) {
  return be32(size) + text(type) + filler(body_len, 0x00);
}

// A compound-file header with the given sector shift; nothing in use, every
// chain empty.
inline Bytes ole_header(std::uint16_t shift) {
  Bytes h(512, 0xFF);
  std::copy(kOleSig.begin(), kOleSig.end(), h.begin());
  std::fill(h.begin() + 8, h.begin() + 76, 0x00);
  put_le16(h, 28, 0xFFFE);
  put_le16(h, 30, shift);
  put_le16(h, 32, 6);
  put_le32(h, 44, 0);           // FAT sectors
  put_le32(h, 48, 0xFFFFFFFE);  // first directory sector
  put_le32(h, 60, 0xFFFFFFFE);  // first mini-FAT sector
  put_le32(h, 68, 0xFFFFFFFE);  // first DIFAT sector
  put_le32(h, 72, 0);           // DIFAT sectors
  return h;
}

// A source over owned bytes that delivers at most `cap` bytes per read (the
// rest of the buffer untouched), less where `cap_at` or `deliver` says so,
// fails the reads at chosen offsets, and counts its reads.
class TestSource final : public BlockSource {
 public:
  explicit TestSource(Bytes data) : data_(std::move(data)) {}

  std::size_t cap = SIZE_MAX;
  std::map<std::uint64_t, std::size_t> cap_at;  // offset -> bytes delivered there
  std::set<std::uint64_t> fail_at;              // offsets whose reads fail with EIO
  // Bytes delivered for a read of (offset, length), when it names a count.
  std::function<std::optional<std::size_t>(std::uint64_t, std::size_t)> deliver;
  mutable std::size_t reads = 0;

  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override {
    ++reads;
    if (auto range = data_recovery::core::check_read_range(offset, buffer.size(), data_.size()); !range) {
      return std::unexpected(range.error());
    }
    if (fail_at.contains(offset)) return std::unexpected(ReadError::io(EIO));
    std::size_t n = std::min(buffer.size(), cap);
    if (auto it = cap_at.find(offset); it != cap_at.end()) n = std::min(n, it->second);
    if (deliver) {
      if (auto d = deliver(offset, buffer.size())) n = std::min(n, *d);
    }
    std::memcpy(buffer.data(), data_.data() + offset, n);
    return ReadOutcome{offset, n};
  }
  [[nodiscard]] std::uint64_t size() const override { return data_.size(); }

 private:
  Bytes data_;
};

// A large source that holds only a few placed pieces; every other byte is
// `background`. Lets the size limits be tested without allocating them.
class SparseSource final : public BlockSource {
 public:
  SparseSource(std::uint64_t size, std::uint8_t background = 0x11) : size_(size), background_(background) {}
  void place(std::uint64_t at, Bytes piece) { pieces_[at] = std::move(piece); }

  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override {
    if (auto range = data_recovery::core::check_read_range(offset, buffer.size(), size_); !range) {
      return std::unexpected(range.error());
    }
    std::fill(buffer.begin(), buffer.end(), background_);
    const std::uint64_t end = offset + buffer.size();
    for (const auto& [at, piece] : pieces_) {
      const std::uint64_t piece_end = at + piece.size();
      const std::uint64_t lo = std::max(at, offset);
      const std::uint64_t hi = std::min(piece_end, end);
      if (lo >= hi) continue;
      std::memcpy(buffer.data() + (lo - offset), piece.data() + (lo - at), hi - lo);
    }
    return ReadOutcome{offset, buffer.size()};
  }
  [[nodiscard]] std::uint64_t size() const override { return size_; }

 private:
  std::uint64_t size_;
  std::uint8_t background_;
  std::map<std::uint64_t, Bytes> pieces_;
};

// Fails every read that touches one of its bad bytes, as a disk does with an
// unreadable sector; every other read inside the source comes back whole.
class BadByteSource final : public BlockSource {
 public:
  BadByteSource(Bytes data, std::set<std::uint64_t> bad = {}) : data_(std::move(data)), bad_(std::move(bad)) {}
  [[nodiscard]] std::expected<ReadOutcome, ReadError> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> buffer) const override {
    if (auto range = data_recovery::core::check_read_range(offset, buffer.size(), data_.size()); !range) {
      return std::unexpected(range.error());
    }
    if (auto it = bad_.lower_bound(offset); it != bad_.end() && *it < offset + buffer.size()) {
      return std::unexpected(ReadError::io(EIO));
    }
    std::memcpy(buffer.data(), data_.data() + offset, buffer.size());
    return ReadOutcome{offset, buffer.size()};
  }
  [[nodiscard]] std::uint64_t size() const override { return data_.size(); }

 private:
  Bytes data_;
  std::set<std::uint64_t> bad_;
};

inline Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace carver_test
