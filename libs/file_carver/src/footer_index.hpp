#pragma once
// One footer's search shared by every candidate of a scan. A candidate at s
// ends at the first footer wholly inside [s, min(s + limit, size)); that first
// footer is the same for every candidate from s up to it, so it is searched for
// once and each later candidate only checks its own limit against it. The
// bytes searched move forward with the candidates, so the work over a scan is
// the bytes of the source plus the overlaps stepped back over, however many
// signatures there are.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data_recovery/core/block_source.hpp"

namespace data_recovery::file_carver::detail {

// The window in which carve_with_footer reads the source; consecutive windows
// overlap by the footer's length.
inline constexpr std::uint64_t kFooterWindow = 131'072;

class FooterIndex {
 public:
  // `footer` must outlive the index and be shorter than the footer window.
  FooterIndex(const core::BlockSource& source, std::span<const std::uint8_t> footer, std::uint64_t base,
              std::uint64_t limit);

  struct Answer {
    bool known = false;                 // false: a read failed or came back short
    std::optional<std::uint64_t> size;  // the carved size, when a footer fits
    // When known and no footer fits: every start from this one up to (not
    // including) none_until carves nothing either, by what is known already.
    std::uint64_t none_until = 0;
  };

  // The answer of carve_with_footer(source, start, footer, base, limit) for a
  // source that delivers every read of bytes it holds whole: every byte that
  // search would read has been read whole here too, beyond the footer up to
  // the end of its last window. When one of these reads fails or comes back
  // short nothing is known and the caller searches for this candidate itself.
  Answer size_at(std::uint64_t start);

 private:
  // Reads [lo, hi) in windows overlapping by the footer's length less one and,
  // when `find` is set, stops at the first footer wholly inside, which goes to
  // `hit`. `reached` is the end of the bytes read. False when a read fails or
  // comes back short.
  bool scan(std::uint64_t lo, std::uint64_t hi, bool find, std::optional<std::uint64_t>& hit, std::uint64_t& reached);

  const core::BlockSource& source_;
  std::span<const std::uint8_t> footer_;
  std::uint64_t base_;
  std::uint64_t limit_;
  std::uint64_t size_;
  std::vector<std::uint8_t> buffer_;

  // What is known about positions from from_ on: bytes [from_, read_to_) all
  // came in whole reads; when first_ is set it is the first footer at or after
  // from_ (and searched_to_ is its end), otherwise no footer at or after from_
  // ends at or before searched_to_.
  bool valid_ = false;
  std::uint64_t from_ = 0;
  std::uint64_t searched_to_ = 0;
  std::uint64_t read_to_ = 0;
  std::optional<std::uint64_t> first_;
};

}  // namespace data_recovery::file_carver::detail
