// EWF sets and split raw images open through the source factory and read as
// the raw image they hold; a set that is incomplete, out of order or of
// unequal parts fails at open with a message naming the file; a chunk whose
// checksum fails is an unreadable range.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_recovery/core/ewf_source.hpp"
#include "data_recovery/core/image_set_names.hpp"
#include "data_recovery/core/image_verify.hpp"
#include "data_recovery/core/open_source.hpp"
#include "data_recovery/core/resilient_source.hpp"
#include "data_recovery/core/split_raw_source.hpp"

namespace dr = data_recovery::core;
namespace fs = std::filesystem;

namespace {

const fs::path kImages = fs::path(DR_SOURCE_DIR) / "fixtures/images";
const fs::path kEwf = kImages / "ewf";
const fs::path kRaw = kImages / "exfat_image.img";

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "dr-imageset-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Reads all of `source` in reads of `step` bytes (short counts followed).
std::vector<std::uint8_t> read_all(const dr::BlockSource& source, std::size_t step) {
  std::vector<std::uint8_t> out(source.size());
  std::uint64_t at = 0;
  while (at < source.size()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(step, source.size() - at));
    auto got = source.read_at(at, std::span(out).subspan(at, want));
    if (!got || got->bytes_read == 0) return {};
    at += got->bytes_read;
  }
  return out;
}

// A value ewfverify printed after `label`, e.g. "MD5 hash calculated over data:".
std::string peer_value(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return {};
  auto begin = text.find_first_not_of(" \t", at + label.size());
  auto end = text.find('\n', begin);
  return text.substr(begin, end - begin);
}

std::string file_text(const fs::path& path) {
  const auto bytes = file_bytes(path);
  return {bytes.begin(), bytes.end()};
}

}  // namespace

// The segment set reads as the raw image it was made from, whatever the
// read size (a read crossing chunks and segments, and sector-sized reads).
TEST(EwfSource, ReadsAsTheRawImageItWasMadeFrom) {
  const auto raw = file_bytes(kRaw);
  ASSERT_EQ(raw.size(), 4u << 20);
  auto opened = dr::open_source(kEwf / "exfat_image.E01");
  ASSERT_TRUE(opened) << opened.error().display();
  const auto* ewf = dynamic_cast<const dr::EwfSource*>(opened->get());
  ASSERT_NE(ewf, nullptr);
  EXPECT_EQ(ewf->size(), raw.size());
  EXPECT_EQ(ewf->logical_sector_size(), 512u);
  EXPECT_EQ(ewf->segments().size(), 5u);
  for (const std::size_t step : {std::size_t{512}, std::size_t{100000}, std::size_t{1} << 20}) {
    EXPECT_TRUE(read_all(**opened, step) == raw) << "reads of " << step << " bytes";
  }
  std::vector<std::uint8_t> past(16);
  EXPECT_FALSE(ewf->read_at(raw.size() - 8, past));
  EXPECT_TRUE(ewf->unreadable_in({0, raw.size()}).empty());

  // The stored digests are the ones ewfverify reports.
  const std::string peer = file_text(kEwf / "exfat_image.ewfverify.txt");
  const auto stored = ewf->stored_hashes();
  EXPECT_EQ(stored.md5.value_or("none"), peer_value(peer, "MD5 hash stored in file:"));
  EXPECT_EQ(stored.sha1.value_or("none"), peer_value(peer, "SHA1 hash stored in file:"));
  EXPECT_FALSE(stored.sha256);
}

// Opening from a later segment opens the whole set.
TEST(EwfSource, OpensTheWholeSetFromAnySegment) {
  auto opened = dr::open_source(kEwf / "exfat_image.E03");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ((*opened)->size(), 4u << 20);
}

struct BrokenSet {
  std::string name;
  std::vector<std::pair<std::string, std::string>> links;  // name in the scratch folder, fixture it shows
  std::string error;                                       // "@" stands for the scratch folder
};

// A segment missing at the end or in between, segments renamed out of order,
// a logical evidence file and an Ex01 image all fail at open, naming the file.
TEST(EwfSource, RefusesIncompleteOrDisorderedSets) {
  const std::vector<BrokenSet> cases{
      {"middle segment missing",
       {{"s.E01", "exfat_image.E01"},
        {"s.E03", "exfat_image.E03"},
        {"s.E04", "exfat_image.E04"},
        {"s.E05", "exfat_image.E05"}},
       "EWF set @/s.E01: segment @/s.E02 is missing"},
      {"last segment missing",
       {{"s.E01", "exfat_image.E01"},
        {"s.E02", "exfat_image.E02"},
        {"s.E03", "exfat_image.E03"},
        {"s.E04", "exfat_image.E04"}},
       "EWF set @/s.E01: segment @/s.E05 is missing"},
      {"segments out of order",
       {{"s.E01", "exfat_image.E01"},
        {"s.E02", "exfat_image.E03"},
        {"s.E03", "exfat_image.E02"},
        {"s.E04", "exfat_image.E04"},
        {"s.E05", "exfat_image.E05"}},
       "EWF set @/s.E01: segment @/s.E02 is segment number 3 of its set, not 2"},
      {"segment of another set",
       {{"s.E01", "exfat_image.E01"},
        {"s.E02", "corrupt_chunk.E03"},
        {"s.E03", "exfat_image.E03"},
        {"s.E04", "exfat_image.E04"},
        {"s.E05", "exfat_image.E05"}},
       "EWF set @/s.E01: segment @/s.E02 is segment number 3 of its set, not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    for (const auto& [name, target] : c.links) fs::create_symlink(kEwf / target, dir / name);
    auto opened = dr::open_source(dir / "s.E01");
    ASSERT_FALSE(opened);
    const std::string folder = (dir / "").parent_path().string();
    EXPECT_EQ(opened.error().display(), std::regex_replace(c.error, std::regex("@"), folder));
    EXPECT_TRUE(std::holds_alternative<dr::read_errors::ImageSet>(opened.error().kind));
  }

  Scratch dir;
  auto l01 = file_bytes(kEwf / "exfat_image.E01");
  l01[0] = 'L';
  write_bytes(dir / "files.L01", l01.data(), l01.size());
  auto opened = dr::open_source(dir / "files.L01");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            dr::display_path(dir / "files.L01") +
                " is a logical evidence file (L01), which holds files rather than a disk image");
  const std::vector<std::uint8_t> ex01{'E', 'V', 'F', '2', 0x0d, 0x0a, 0x81, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  write_bytes(dir / "disk.Ex01", ex01.data(), ex01.size());
  opened = dr::open_source(dir / "disk.Ex01");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), dr::display_path(dir / "disk.Ex01") +
                                          " is an Ex01 (EWF version 2) image, which this build's libewf cannot read");
}

// A chunk whose checksum fails reads as a failing disk's sectors: the read
// fails, and through a ResilientSource the chunk comes back as zeros and in
// the bad-sector map, at the sectors ewfverify names; the rest is the image's.
TEST(EwfSource, AChunkFailingItsChecksumIsAnUnreadableRange) {
  auto raw = file_bytes(kRaw);
  raw.resize(2u << 20);
  auto opened = dr::open_source(kEwf / "corrupt_chunk.E01");
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& ewf = dynamic_cast<const dr::EwfSource&>(**opened);

  const std::string peer = file_text(kEwf / "corrupt_chunk.ewfverify.txt");
  std::smatch sectors;
  ASSERT_TRUE(std::regex_search(peer, sectors, std::regex(R"(at sector\(s\): (\d+) - (\d+))")));
  const dr::ByteInterval chunk{std::stoull(sectors[1]) * 512, (std::stoull(sectors[2]) + 1) * 512};
  ASSERT_EQ(chunk, (dr::ByteInterval{131072, 163840}));

  std::vector<std::uint8_t> sector(512);
  auto failed = ewf.read_at(chunk.begin + 1024, sector);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(dr::is_unreadable_error(failed.error()));
  EXPECT_EQ(ewf.unreadable_in({0, ewf.size()}), std::vector<dr::ByteInterval>{chunk});
  EXPECT_TRUE(ewf.read_at(chunk.end, sector));

  dr::BadSectorMap map;
  const dr::ResilientSource resilient(ewf, map);
  auto expected = raw;
  std::fill(expected.begin() + static_cast<std::ptrdiff_t>(chunk.begin),
            expected.begin() + static_cast<std::ptrdiff_t>(chunk.end), 0);
  EXPECT_TRUE(read_all(resilient, 1u << 20) == expected);
  EXPECT_EQ(map.bad_ranges(), std::vector<dr::ByteInterval>{chunk});
  EXPECT_EQ(resilient.unreadable_in({0, ewf.size()}), std::vector<dr::ByteInterval>{chunk});

  // As stored, the chunk holds the flipped byte: what ewfverify hashes.
  auto stored = raw;
  stored[chunk.begin + 1000] ^= 0xff;
  std::vector<std::uint8_t> whole(ewf.size());
  auto got = ewf.read_stored(0, whole);
  ASSERT_TRUE(got);
  EXPECT_TRUE(whole == stored);
}

// A range the acquisition could not read is unreadable from the start, before
// any read touches it, and reads as zeros through a ResilientSource; the
// image's digests still verify, since they were taken over what was stored.
TEST(EwfSource, ARangeTheAcquisitionCouldNotReadIsUnreadable) {
  auto opened = dr::open_source(kEwf / "acquiry_error.E01");
  ASSERT_TRUE(opened) << opened.error().display();
  const auto& ewf = dynamic_cast<const dr::EwfSource&>(**opened);
  const std::string info = file_text(kEwf / "acquiry_error.ewfinfo.txt");
  std::smatch sectors;
  ASSERT_TRUE(std::regex_search(info, sectors,
                                std::regex(R"(Read errors during acquiry\n.*\n\s*at sector\(s\): (\d+) - (\d+))")));
  const dr::ByteInterval range{std::stoull(sectors[1]) * 512, (std::stoull(sectors[2]) + 1) * 512};
  EXPECT_EQ(ewf.acquiry_errors(), std::vector<dr::ByteInterval>{range});
  EXPECT_EQ(ewf.unreadable_in({0, ewf.size()}), std::vector<dr::ByteInterval>{range});

  std::vector<std::uint8_t> sector(512);
  EXPECT_FALSE(ewf.read_at(range.begin + 512, sector));
  EXPECT_TRUE(ewf.read_at(range.begin - 512, sector));
  dr::BadSectorMap map;
  const dr::ResilientSource resilient(ewf, map);
  auto raw = file_bytes(kRaw);
  raw.resize(ewf.size());
  std::fill(raw.begin() + static_cast<std::ptrdiff_t>(range.begin),
            raw.begin() + static_cast<std::ptrdiff_t>(range.end), 0);
  EXPECT_TRUE(read_all(resilient, 1u << 16) == raw);
  EXPECT_EQ(map.bad_ranges(), std::vector<dr::ByteInterval>{range});

  dr::JobContext job;
  auto verified = dr::verify_image(kEwf / "acquiry_error.E01", job);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->acquiry_errors, std::vector<dr::ByteInterval>{range});
  EXPECT_TRUE(verified->verified());
  EXPECT_EQ(verified->hashes[0].computed,
            peer_value(file_text(kEwf / "acquiry_error.ewfverify.txt"), "MD5 hash calculated over data:"));
}

struct SplitCase {
  std::string name;
  std::vector<std::string> parts;  // names given to consecutive slices of the image
  std::vector<std::size_t> sizes;  // the size of each slice
  std::string open;                // the name opened
  std::string error;               // "@" for the scratch folder; empty when it opens as the whole image
};

// Split raw images are found from the first part's name in each naming
// scheme and read as the whole image; a part missing in between, parts of
// unequal size and opening a later part fail at open, naming the part.
TEST(SplitRawSource, OpensCompleteSetsAndRefusesBrokenOnes) {
  constexpr std::size_t M = 1u << 20;
  const std::vector<SplitCase> cases{
      {"numbered from 001", {"d.001", "d.002", "d.003", "d.004"}, {M, M, M, M}, "d.001", ""},
      {"numbered from 000 with a short last part",
       {"d.000", "d.001", "d.002"},
       {1536 * 1024, 1536 * 1024, M},
       "d.000",
       ""},
      {"lettered", {"xaa", "xab", "xac"}, {1536 * 1024, 1536 * 1024, M}, "xaa", ""},
      {"part missing in between",
       {"d.001", "", "d.003", "d.004"},
       {M, M, M, M},
       "d.001",
       "split raw image @/d.001: part @/d.002 is missing, but @/d.004 is present"},
      {"part of another size",
       {"img.aa", "img.ab", "img.ac"},
       {M, M + 512, 2 * M - 512},
       "img.aa",
       "split raw image @/img.aa: part @/img.ab holds 1049088 bytes, not 1048576 like @/img.aa"},
      {"last part larger",
       {"d.001", "d.002"},
       {M, 3 * M},
       "d.001",
       "split raw image @/d.001: its last part @/d.002 holds 3145728 bytes, where 1 to 1048576 (the size of "
       "@/d.001) fit"},
      {"a later part opened",
       {"d.001", "d.002", "d.003", "d.004"},
       {M, M, M, M},
       "d.003",
       "@/d.003 is part 3 of a split raw image; open its first part @/d.001"},
  };
  const auto raw = file_bytes(kRaw);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch dir;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      if (!c.parts[i].empty()) write_bytes(dir / c.parts[i], raw.data() + at, c.sizes[i]);
      at += c.sizes[i];
    }
    ASSERT_EQ(at, raw.size());
    auto opened = dr::open_source(dir / c.open);
    const std::string folder = (dir / "").parent_path().string();
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().display(), std::regex_replace(c.error, std::regex("@"), folder));
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().display();
    const auto* split = dynamic_cast<const dr::SplitRawSource*>(opened->get());
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->parts().size(), c.parts.size());
    for (const std::size_t step : {std::size_t{512}, std::size_t{777777}, std::size_t{4} << 20}) {
      EXPECT_TRUE(read_all(*split, step) == raw) << "reads of " << step << " bytes";
    }
  }
}

// A file named like a first part with no second part, or like a later part
// with no first, is an ordinary image.
TEST(SplitRawSource, ALoneFileNamedLikeAPartOpensOnItsOwn) {
  const auto raw = file_bytes(kRaw);
  for (const std::string name : {"disk.001", "disk.002", "xaa"}) {
    Scratch dir;
    write_bytes(dir / name, raw.data(), 1u << 20);
    auto opened = dr::open_source(dir / name);
    ASSERT_TRUE(opened) << name << ": " << opened.error().display();
    EXPECT_NE(dynamic_cast<const dr::FileBlockSource*>(opened->get()), nullptr) << name;
  }
}

TEST(ImageSetNames, SplitNames) {
  struct Case {
    std::string name;
    std::optional<dr::SplitName> parsed;
    std::string next;  // the next part's name, when parsed
  };
  const std::vector<Case> cases{
      {"disk.001", dr::SplitName{"disk.", 1, 3, false}, "disk.002"},
      {"disk.img.099", dr::SplitName{"disk.img.", 99, 3, false}, "disk.img.100"},
      {"d.000000", dr::SplitName{"d.", 0, 6, false}, "d.000001"},
      {"d.999", dr::SplitName{"d.", 999, 3, false}, ""},
      {"xaa", dr::SplitName{"x", 0, 2, true}, "xab"},
      {"xaz", dr::SplitName{"x", 25, 2, true}, "xba"},
      {"xzz", dr::SplitName{"x", 675, 2, true}, ""},
      {"disk.01", std::nullopt, ""},
      {"d.0000001", std::nullopt, ""},
      {"aa", std::nullopt, ""},
      {"disk.E01", std::nullopt, ""},
      {"disk.IMG", std::nullopt, ""},
      {"disk.img", dr::SplitName{"disk.i", 12 * 26 + 6, 2, true}, "disk.imh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = dr::parse_split_name(c.name);
    EXPECT_EQ(parsed, c.parsed);
    if (!parsed) continue;
    EXPECT_EQ(dr::split_part_name(*parsed, parsed->index), c.name);
    EXPECT_EQ(dr::split_part_name(*parsed, parsed->index + 1).value_or(""), c.next);
  }
}

TEST(ImageSetNames, EwfSegmentNamesAndHeaders) {
  const std::vector<std::pair<std::string, std::string>> next{
      {"a.E01", "a.E02"}, {"a.E09", "a.E10"}, {"a.E99", "a.EAA"}, {"a.EAZ", "a.EBA"},
      {"a.EZZ", "a.FAA"}, {"a.e99", "a.eaa"}, {"a.s01", "a.s02"}, {"a.ZZZ", ""},
      {"a.E00", ""},      {"E01", ""},        {"a.E0A", ""},
  };
  for (const auto& [name, want] : next) EXPECT_EQ(dr::next_ewf_segment_name(name).value_or(""), want) << name;

  const std::vector<std::uint8_t> header{'E', 'V', 'F', 0x09, 0x0d, 0x0a, 0xff, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00};
  EXPECT_EQ(dr::ewf_segment_number(header), 258);
  EXPECT_TRUE(dr::has_ewf_signature(header));
  auto bad = header;
  bad[8] = 0;  // the fields do not start with 01
  EXPECT_FALSE(dr::ewf_segment_number(bad));
  EXPECT_FALSE(dr::ewf_segment_number(std::span(header).first(12)));
  bad = header;
  bad[0] = 'L';
  EXPECT_EQ(dr::ewf_segment_number(bad), 258);
  EXPECT_FALSE(dr::has_ewf_signature(bad));
  EXPECT_TRUE(dr::has_lvf_signature(bad));
}

// verify agrees with ewfverify on both sets: the digests it computes are the
// ones ewfverify calculates, the stored ones are compared, and the corrupted
// set reports its chunk and fails.
TEST(VerifyImage, AgreesWithEwfverify) {
  struct Case {
    std::string set;
    std::vector<dr::ByteInterval> checksum_errors;
    bool verified;
  };
  for (const auto& c : {Case{"exfat_image", {}, true}, Case{"corrupt_chunk", {{131072, 163840}}, false}}) {
    SCOPED_TRACE(c.set);
    const std::string peer = file_text(kEwf / (c.set + ".ewfverify.txt"));
    dr::JobContext job;
    auto result = dr::verify_image(kEwf / (c.set + ".E01"), job);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->container, "EWF");
    EXPECT_EQ(result->checksum_errors, c.checksum_errors);
    EXPECT_TRUE(result->acquiry_errors.empty());
    EXPECT_EQ(result->verified(), c.verified);
    EXPECT_EQ(peer.find("ewfverify: SUCCESS") != std::string::npos, c.verified);
    ASSERT_EQ(result->hashes.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> labels{
        {"MD5", "MD5"}, {"SHA-1", "SHA1"}, {"SHA-256", "SHA256"}};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& h = result->hashes[i];
      const std::string label = labels[i].second;
      EXPECT_EQ(h.algorithm, labels[i].first);
      EXPECT_EQ(h.computed, peer_value(peer, label + " hash calculated over data:")) << label;
      EXPECT_EQ(h.stored.value_or("N/A"), peer_value(peer, label + " hash stored in file:")) << label;
    }
    EXPECT_EQ(result->hashes[0].verdict, c.verified ? dr::HashVerdict::Match : dr::HashVerdict::Mismatch);
    EXPECT_EQ(result->hashes[2].verdict, dr::HashVerdict::NotStored);
  }
}

// A raw image has no stored digests: they are computed and said not stored;
// a stop before the end gives no digests and no verification.
TEST(VerifyImage, RawImagesAndStoppedRuns) {
  dr::JobContext job;
  auto raw = dr::verify_image(kRaw, job);
  ASSERT_TRUE(raw) << raw.error().display();
  EXPECT_EQ(raw->container, "raw");
  ASSERT_EQ(raw->hashes.size(), 3u);
  const std::string peer = file_text(kEwf / "exfat_image.ewfverify.txt");
  EXPECT_EQ(raw->hashes[0].computed, peer_value(peer, "MD5 hash calculated over data:"));
  for (const auto& h : raw->hashes) EXPECT_EQ(h.verdict, dr::HashVerdict::NotStored);
  EXPECT_TRUE(raw->verified());

  dr::JobContext stopped;
  stopped.request_stop();
  auto result = dr::verify_image(kEwf / "exfat_image.E01", stopped);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->cancelled);
  EXPECT_TRUE(result->hashes.empty());
  EXPECT_FALSE(result->verified());
}
