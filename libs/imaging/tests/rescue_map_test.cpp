/*
 * Checks how a map of byte ranges and their one-character states behaves when it is edited, loaded
 * and saved. Edits and loads are compared as whole row lists, so a missed split or join fails as
 * surely as a wrong state. The save test closes the loop by handing the written text to the core
 * mapfile parser.
 */
#include "data_recovery/imaging/rescue_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace data_recovery::imaging;
using data_recovery::core::ByteInterval;
using data_recovery::core::MapfileRow;
using Rows = std::vector<MapfileRow>;

TEST(RescueMap, SettingStatesSplitsAndJoinsRowsAndKeepsTheTotals) {
  struct Case {
    const char* name;
    // Applied in order, a later set overriding earlier ones. Ranges here are start and end, while
    // rows are start and size: {1024, 2048} becomes the row {1024, 1024}. In "over several rows"
    // the last set, 256 to 2304, trims '-' to 256 bytes, swallows the '*' row and leaves '/' its
    // last 256 bytes.
    std::vector<std::pair<ByteInterval, char>> sets;
    Rows rows;
  };
  const std::vector<Case> cases{
      {"untouched", {}, {{0, 4096, '?'}}},
      {"middle", {{{1024, 2048}, '+'}}, {{0, 1024, '?'}, {1024, 1024, '+'}, {2048, 2048, '?'}}},
      {"neighbours join", {{{0, 1024}, '+'}, {{2048, 4096}, '+'}, {{1024, 2048}, '+'}}, {{0, 4096, '+'}}},
      {"over several rows",
       {{{0, 512}, '-'}, {{1024, 1536}, '*'}, {{2048, 2560}, '/'}, {{256, 2304}, '+'}},
       {{0, 256, '-'}, {256, 2048, '+'}, {2304, 256, '/'}, {2560, 1536, '?'}}},
      {"clipped to the source", {{{3072, 9000}, '-'}}, {{0, 3072, '?'}, {3072, 1024, '-'}}},
      {"empty range ignored", {{{100, 100}, '+'}}, {{0, 4096, '?'}}},
  };
  for (const auto& c : cases) {
    RescueMap map(4096);
    for (const auto& [range, state] : c.sets) map.set(range, state);
    EXPECT_EQ(map.rows(), c.rows) << c.name;
    std::uint64_t total = 0;
    for (const char state : {'?', '*', '/', '-', '+'}) {
      std::uint64_t in_rows = 0;
      for (const auto& row : c.rows) in_rows += row.status == state ? row.size : 0;
      EXPECT_EQ(map.bytes(state), in_rows) << c.name << " " << state;
      total += map.bytes(state);
    }
    // The five states together must account for each byte of the source once, even after clipped
    // or empty sets.
    EXPECT_EQ(total, 4096U) << c.name;
  }
}

TEST(RescueMap, LoadsMapsOfTheSameSourceAndRefusesOthers) {
  struct Case {
    const char* name;
    std::string text;
    bool loads;
    Rows rows;
  };
  const std::vector<Case> cases{
      {"ddrescue's own",
       "# Mapfile. Created by GNU ddrescue version 1.27\n# current_pos  current_status  current_pass\n"
       "0x00000400     *               1\n#      pos        size  status\n"
       "0x00000000  0x00000400  +\n0x00000400  0x00000200  *\n0x00000600  0x00000A00  ?\n",
       true,
       {{0, 1024, '+'}, {1024, 512, '*'}, {1536, 2560, '?'}}},
      {"shorter than the source: the rest is untried", "0 + 1\n0 1024 +\n", true, {{0, 1024, '+'}, {1024, 3072, '?'}}},
      {"status line only", "0 ?\n", true, {{0, 4096, '?'}}},
      {"longer than the source", "0 + 1\n0 8192 +\n", false, {}},
      {"not from position 0", "0 + 1\n512 512 +\n", false, {}},
      {"not a map", "hello\n", false, {}},
  };
  for (const auto& c : cases) {
    const auto map = RescueMap::parse(c.text, 4096);
    // Stops the whole test on a mismatch, so cases after a failing one do not run.
    ASSERT_EQ(map.has_value(), c.loads) << c.name;
    if (map) {
      EXPECT_EQ(map->rows(), c.rows) << c.name;
    }
  }
}

TEST(RescueMap, WritesAMapItReadsBackWithTheRunState) {
  RescueMap map(1 << 20);
  map.set({0, 65536}, '+');
  map.set({65536, 66048}, '-');
  map.set({66048, 131072}, '/');
  const std::string text = map.to_mapfile(RunState{66048, '/', 1}, "data-recovery-cli image");
  const auto file = data_recovery::core::parse_mapfile(text);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->current_pos, 66048U);
  EXPECT_EQ(file->current_status, '/');
  EXPECT_EQ(file->rows, map.rows());
  EXPECT_NE(text.find("# Command line: data-recovery-cli image\n"), std::string::npos);
  EXPECT_FALSE(map.finished());
  // The 512 bytes at 65536 stay '-', so a map counts as finished with '-' ranges left in it; '?'
  // and '/' are gone.
  map.set({66048, 1 << 20}, '+');
  EXPECT_TRUE(map.finished());
}

}  // namespace
