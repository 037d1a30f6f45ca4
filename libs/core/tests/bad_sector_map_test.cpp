/*
 * Tests the map of bad and read byte ranges, and the mapfile text it is saved as. The first tests
 * cover the map in memory: merging, clipped queries, inserts from several threads, and the rows
 * that describe a whole source. The Mapfile tests then go from map to text or file and back
 * through parse_mapfile or read_mapfile, and compare rows and bad ranges. The last one hands a
 * written file to ddrescuelog and compares its answers with the map's own. Ranges are half-open,
 * with the end not included.
 */
#include "data_recovery/core/bad_sector_map.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace data_recovery::core;
namespace fs = std::filesystem;

using Ranges = std::vector<ByteInterval>;

// Owns a fresh directory and removes it with all its contents when the test ends, including when
// an ASSERT returns early.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "badmap.XXXXXX").string();
    // mkdtemp replaces the X characters in the string it is given, so templ must be a writable
    // copy.
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(BadSectorMap, MergesOverlappingAndTouchingRangesOnInsert) {
  struct Case {
    const char* name;
    Ranges inserts;
    Ranges expected;
  };
  // Ranges that merely touch must join as well: [0, 512) and [512, 1024) become [0, 1024). In the
  // bridge case [5, 45) meets the first three ranges and widens them to [0, 50), while [60, 70)
  // stays apart. Ranges whose end is at or below their begin leave no trace.
  const Case cases[] = {
      {"disjoint stay apart, in order", {{1024, 1536}, {0, 512}}, {{0, 512}, {1024, 1536}}},
      {"touching join", {{0, 512}, {512, 1024}}, {{0, 1024}}},
      {"touching from below join", {{512, 1024}, {0, 512}}, {{0, 1024}}},
      {"overlap joins", {{0, 600}, {500, 1024}}, {{0, 1024}}},
      {"contained adds nothing", {{0, 4096}, {512, 1024}}, {{0, 4096}}},
      {"bridge swallows several", {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {5, 45}}, {{0, 50}, {60, 70}}},
      {"empty is ignored", {{100, 100}, {300, 200}}, {}},
      {"near the top of 64 bits",
       {{UINT64_MAX - 10, UINT64_MAX}, {UINT64_MAX - 20, UINT64_MAX - 10}},
       {{UINT64_MAX - 20, UINT64_MAX}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BadSectorMap map;
    for (const auto& r : c.inserts) map.add_bad(r);
    EXPECT_EQ(map.bad_ranges(), c.expected);
    // The expected ranges do not overlap, so the plain sum of their lengths is the number of
    // distinct bad bytes.
    std::uint64_t total = 0;
    for (const auto& r : c.expected) total += r.length();
    EXPECT_EQ(map.bad_bytes(), total);
    EXPECT_EQ(map.bad_range_count(), c.expected.size());
  }
}

TEST(BadSectorMap, OverlapsReturnsTheBadPartsClippedToTheQuery) {
  BadSectorMap map;
  map.add_bad({512, 1024});
  map.add_bad({2048, 4096});
  struct Case {
    ByteInterval query;
    Ranges expected;
    bool all_bad;
  };
  // Results are cut to the query: [1000, 3000) gets 24 bytes of the first range and 952 of the
  // second. Touching a bad range at either end is no overlap, and an empty query is not all bad,
  // even inside a bad range.
  const Case cases[] = {
      {{0, 512}, {}, false},
      {{0, 513}, {{512, 513}}, false},
      {{600, 700}, {{600, 700}}, true},
      {{512, 1024}, {{512, 1024}}, true},
      {{1000, 3000}, {{1000, 1024}, {2048, 3000}}, false},
      {{0, 10000}, {{512, 1024}, {2048, 4096}}, false},
      {{1024, 2048}, {}, false},
      {{4096, 8192}, {}, false},
      {{700, 700}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.query.begin) + ".." + std::to_string(c.query.end));
    EXPECT_EQ(map.overlaps(c.query), c.expected);
    EXPECT_EQ(map.all_bad(c.query), c.all_bad);
  }
}

TEST(BadSectorMap, ManyThreadsInsertingGiveTheSameMergedSet) {
  BadSectorMap map;
  std::vector<std::thread> threads;
  // Thread t marks sector t of every group of four; together they cover
  // [0, 4 * 512 * 200) with no gap.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&map, t] {
      for (std::uint64_t g = 0; g < 200; ++g) {
        // With t = 1 and g = 2, the sector is number 9, at byte 4608. Neighbouring sectors come
        // from different threads, so joining them depends on inserts that run at the same time.
        const std::uint64_t at = (g * 4 + static_cast<std::uint64_t>(t)) * 512;
        map.add_bad({at, at + 512});
        map.add_read({at, at + 512});
      }
    });
  }
  for (auto& th : threads) th.join();
  // A lost insert would leave a hole of 512 bytes and split the single range.
  EXPECT_EQ(map.bad_ranges(), (Ranges{{0, 4 * 512 * 200}}));
}

TEST(BadSectorMap, RowsCoverTheWholeSourceWithBadOverRead) {
  BadSectorMap map;
  map.add_read({0, 4096});
  map.add_bad({1024, 1536});
  map.add_bad({8192, 9000});  // cut at the source's end
  map.add_read({6000, 7000});
  // Each row is a position, a size and a status, and each starts where the one before ends. The
  // bad range at 1024 splits the read range around it, parts in neither set get '?', and the last
  // range is cut to 8800 - 8192 = 608 bytes.
  const std::vector<MapfileRow> expected{
      {0, 1024, '+'},    {1024, 512, '-'},  {1536, 2560, '+'}, {4096, 1904, '?'},
      {6000, 1000, '+'}, {7000, 1192, '?'}, {8192, 608, '-'},
  };
  EXPECT_EQ(map.rows(8800), expected);

  BadSectorMap empty;
  // A map with no entries still describes the source, as one row of unknown status; a source of
  // size 0 has no rows.
  EXPECT_EQ(empty.rows(4096), (std::vector<MapfileRow>{{0, 4096, '?'}}));
  EXPECT_TRUE(empty.rows(0).empty());
}

TEST(Mapfile, WrittenTextParsesBackToTheSameMap) {
  BadSectorMap map;
  map.add_read({0, 1 << 20});
  map.add_bad({4096, 8192});
  map.add_bad({65536, 66048});
  const std::string text = map.to_mapfile(1 << 20, "data-recovery-cli carve disk.img");
  EXPECT_NE(text.find("# Command line: data-recovery-cli carve disk.img\n"), std::string::npos);
  // The bad range from 4096 to 8192 is written as position and size, which here are both 0x1000.
  EXPECT_NE(text.find("\n0x00001000  0x00001000  -\n"), std::string::npos) << text;

  const auto parsed = parse_mapfile(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->current_status, '+');
  EXPECT_EQ(parsed->rows, map.rows(1 << 20));
  BadSectorMap back;
  // Loading the parsed rows into a second map shows that the text keeps the read and the bad
  // ranges, not just the bad ones.
  back.load(*parsed);
  EXPECT_EQ(back.bad_ranges(), map.bad_ranges());
  EXPECT_EQ(back.rows(1 << 20), map.rows(1 << 20));
}

TEST(Mapfile, ReadsEveryStatusAndCountsFailedRowsAsBad) {
  // The last data row has a decimal size and a CRLF ending, and an empty line follows it; all of
  // these must be accepted.
  const auto parsed = parse_mapfile(
      "# Mapfile. Created by GNU ddrescue version 1.27\n"
      "# current_pos  current_status  current_pass\n"
      "0x00010000     *               2\n"
      "#      pos        size  status\n"
      "0x00000000  0x00001000  +\n"
      "0x00001000  0x00000200  *\n"
      "0x00001200  0x00000200  /\n"
      "0x00001400  0x00000200  -\n"
      "0x00001600  512  ?\r\n"
      "\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
  EXPECT_EQ(parsed->current_pos, 0x10000u);
  EXPECT_EQ(parsed->current_status, '*');
  EXPECT_EQ(parsed->current_pass, 2);
  ASSERT_EQ(parsed->rows.size(), 5u);
  BadSectorMap map;
  map.load(*parsed);
  // The rows marked '*', '/' and '-' are 0x200 bytes each and touch, so they load as one range
  // from 0x1000 to 0x1600. The '+' and '?' rows around them are not bad.
  EXPECT_EQ(map.bad_ranges(), (Ranges{{0x1000, 0x1600}}));
}

TEST(Mapfile, RefusesMalformedText) {
  struct Case {
    const char* text;
    std::size_t line;
  };
  // The second value is the line the error must name, counted from 1 with comment lines included.
  // The row at 0xFFFFFFFFFFFFFF00 is refused because adding 0x200 to it passes the end of 64 bits.
  const Case cases[] = {
      {"", 0},
      {"# only comments\n", 1},
      {"0x0 + 1\n0x0 0x200\n", 2},
      {"0x0 Q 1\n", 1},
      {"0x0 + 9\n", 1},
      {"zz + 1\n", 1},
      {"0x0 + 1\n0x0 0x200 +\n0x300 0x200 -\n", 3},  // a gap between rows
      {"0x0 + 1\n0x0 0x200 +\n0x100 0x200 -\n", 3},  // rows overlap
      {"0x0 + 1\n0x0 0x0 +\n", 2},
      {"0x0 + 1\n0x0 0x200 x\n", 2},
      {"0x0 + 1\n0xFFFFFFFFFFFFFF00 0x200 -\n", 2},
      {"0x0 + 1\n0x0 0x1FFFFFFFFFFFFFFFF -\n", 2},  // more than 64 bits
      {"0x0 + 1\n0x0 0x200 - extra\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_mapfile(c.text);
    ASSERT_FALSE(parsed.has_value());
    // A line of 0 in the table means that the reported line is not checked, as for the empty text.
    if (c.line != 0) {
      EXPECT_EQ(parsed.error().line, c.line) << parsed.error().display();
    }
  }
}

TEST(Mapfile, WriteReplacesTheFileWholeAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir.path / "disk.map";
  { std::ofstream(target) << "old contents that are much longer than the new map will ever be ..........\n"; }
  BadSectorMap map;
  map.add_bad({512, 1024});
  ASSERT_TRUE(map.write_mapfile(target, 2048).has_value());
  const auto read_back = read_mapfile(target);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().display();
  EXPECT_EQ(read_back->rows, map.rows(2048));
  // One entry means the directory holds the target alone, so no helper file was left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);

  // A missing parent directory must be reported with the system's error code, and the directory is
  // not created.
  const auto missing = map.write_mapfile(dir.path / "no-such-dir" / "disk.map", 2048);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(read_mapfile(dir.path / "absent.map").has_value());
}

// Runs a command and returns its standard output, or nothing when it fails.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char chunk[4096];
  while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
  // pclose gives the command's exit status, so output from a command that failed is thrown away.
  // For a pipeline, the shell reports the status of its last command.
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// GNU ddrescue's own map tool reads our maps and finds the same bad areas.
TEST(Mapfile, DdrescuelogReadsTheSameBadSectors) {
  if (std::system("command -v ddrescuelog >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ddrescuelog (package gddrescue) is not installed; scripts/install-deps --fixtures installs it";
  }
  TempDir dir;
  const fs::path path = dir.path / "disk.map";
  BadSectorMap map;
  map.add_read({0, 1 << 20});
  map.add_bad({0, 512});                      // the first sector
  map.add_bad({4096, 4096 + 20 * 512});       // a run
  // 70000 % 512 is 368, so the range starts at 69632 and ends one sector later, at 70144.
  map.add_bad({70000 - 70000 % 512, 70144});  // one sector
  map.add_bad({(1 << 21) - 512, 1 << 21});    // the last sector, never read
  ASSERT_TRUE(map.write_mapfile(path, 1 << 21).has_value());

  const auto status = run("ddrescuelog -t '" + path.string() + "'");
  ASSERT_TRUE(status.has_value()) << "ddrescuelog refused the map:\n" << map.to_mapfile(1 << 21);
  // Under 100000 bytes ddrescuelog shows the exact count in bytes.
  ASSERT_LT(map.bad_bytes(), 100000u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*status, m, std::regex(R"(bad-sector:\s+(\d+) B,\s+in\s+(\d+) area)"))) << *status;
  EXPECT_EQ(std::stoull(m[1]), map.bad_bytes());
  // The four ranges do not touch each other, so the tool's count of areas must equal the number of
  // merged ranges.
  EXPECT_EQ(std::stoull(m[2]), map.bad_range_count());
  // Every sector of the source is in some row.
  const auto all = run("ddrescuelog -b512 '-l?+-' '" + path.string() + "' | wc -l");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(std::stoull(*all), (1u << 21) / 512);

  const auto listed = run("ddrescuelog -b512 -l- '" + path.string() + "'");
  ASSERT_TRUE(listed.has_value());
  std::set<std::uint64_t> theirs;
  std::istringstream lines(*listed);
  for (std::uint64_t block; lines >> block;) theirs.insert(block);
  std::set<std::uint64_t> ours;
  for (const auto& r : map.bad_ranges()) {
    // The tool lists block numbers, so each bad range is broken into sectors: bytes 4096 to 14336
    // are blocks 8 to 27.
    for (std::uint64_t at = r.begin; at < r.end; at += 512) ours.insert(at / 512);
  }
  EXPECT_EQ(theirs, ours);
}

}  // namespace
