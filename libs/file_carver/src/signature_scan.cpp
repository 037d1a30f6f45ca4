#include "signature_scan.hpp"

#include <algorithm>

#include "data_recovery/file_carver/formats.hpp"

namespace data_recovery::file_carver::detail {

std::vector<SignaturePair> table_pairs(std::uint32_t skip) {
  std::vector<SignaturePair> pairs;
  const auto formats = carved_formats();
  for (std::size_t i = 0; i < formats.size(); ++i) {
    if (i < 32 && (skip & (1U << i)) != 0) continue;
    const auto& f = formats[i];
    const SignaturePair pair{f.signature[0], f.signature[1], f.signature_at, f.signature_at + f.signature.size()};
    const auto same = std::find_if(pairs.begin(), pairs.end(), [&](const SignaturePair& p) {
      return p.first == pair.first && p.second == pair.second && p.at == pair.at;
    });
    if (same == pairs.end()) {
      pairs.push_back(pair);
    } else {
      same->needs = std::min(same->needs, pair.needs);
    }
  }
  return pairs;
}

PairFilter::PairFilter(const std::vector<SignaturePair>& pairs) : near_(65'536 / 64, 0) {
  // Pairs at the position go to buckets: those sharing a second byte share a
  // bucket (their nibble products add no false hits there), the rest go round.
  std::vector<SignaturePair> near;
  for (const auto& pair : pairs) {
    if (pair.at == 0) {
      near.push_back(pair);
      near_[(pair.first << 8 | pair.second) / 64] |= 1ULL << ((pair.first << 8 | pair.second) % 64);
    } else if (tables_.far_count < kMostFarPairs && pair.at + 2 <= kFurthestPair) {
      tables_.far[tables_.far_count++] = pair;
      tables_.reach = std::max(tables_.reach, pair.at + 2);
    }
  }
  std::sort(near.begin(), near.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  unsigned bucket = 0;
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (i != 0 && near[i].second != near[i - 1].second) bucket = (bucket + 1) % 8;
    const auto bit = static_cast<std::uint8_t>(1U << bucket);
    tables_.first_low[near[i].first & 0x0F] |= bit;
    tables_.first_high[near[i].first >> 4] |= bit;
    tables_.second_low[near[i].second & 0x0F] |= bit;
    tables_.second_high[near[i].second >> 4] |= bit;
  }
}

bool PairFilter::candidate(const std::uint8_t* b, std::size_t n, std::size_t p) const {
  if (p + 2 <= n) {
    const unsigned key = static_cast<unsigned>(b[p]) << 8 | b[p + 1];
    if ((near_[key / 64] >> (key % 64) & 1U) != 0) return true;
  }
  for (std::size_t i = 0; i < tables_.far_count; ++i) {
    const auto& pair = tables_.far[i];
    if (p + pair.needs <= n && b[p + pair.at] == pair.first && b[p + pair.at + 1] == pair.second) return true;
  }
  return false;
}

std::size_t PairFilter::next_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from) const {
  for (std::size_t p = from; p < n; ++p) {
    if (candidate(bytes, n, p)) return p;
  }
  return n;
}

#if defined(__x86_64__) || defined(__i386__)
bool avx2_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
bool ssse3_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3");
}
#endif

std::size_t PairFilter::next(const std::uint8_t* bytes, std::size_t n, std::size_t from) const {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = avx2_available();
  static const bool ssse3 = ssse3_available();
  if (avx2) return next_candidate_avx2(*this, bytes, n, from);
  if (ssse3) return next_candidate_ssse3(*this, bytes, n, from);
#endif
  return next_scalar(bytes, n, from);
}

const PairFilter& full_filter() {
  static const PairFilter filter(table_pairs(0));
  return filter;
}

std::size_t next_candidate(const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  return full_filter().next(bytes, n, from);
}

std::size_t next_candidate_scalar(const std::uint8_t* bytes, std::size_t n, std::size_t from) {
  return full_filter().next_scalar(bytes, n, from);
}

}  // namespace data_recovery::file_carver::detail
