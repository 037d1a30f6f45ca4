// The list_partitions command through the router, as the window calls it.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_recovery/app/router.hpp"
#include "data_recovery/testing/fault_fs.hpp"

namespace {

using data_recovery::app::is_routed_command;
using data_recovery::app::route_command;
using nlohmann::json;

const std::string kDisk = std::string(DR_SOURCE_DIR) + "/fixtures/images/part_mbr_logical.img";
// A disk whose table was wiped: NTFS at 1 MiB, exFAT at 4 MiB, FAT at 6 MiB, 8 MiB in all.
const std::string kWiped = std::string(DR_SOURCE_DIR) + "/fixtures/images/part_wiped.img";

std::vector<std::string> filesystems(const json& found) {
  std::vector<std::string> out;
  for (const auto& v : found) out.push_back(v["filesystem"].get<std::string>());
  return out;
}

TEST(PartitionsRouter, AnswersTheListing) {
  ASSERT_TRUE(is_routed_command("list_partitions"));
  for (const bool deep : {false, true}) {
    const auto answer = route_command("list_partitions", json{{"filePath", kDisk}, {"deep", deep}});
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok) << answer->value.dump();
    const json& v = answer->value;
    EXPECT_EQ(v["scheme"], "mbr");
    EXPECT_EQ(v["sector_size"], 512);
    ASSERT_EQ(v["partitions"].size(), 3U);
    EXPECT_EQ(v["partitions"][1]["start"], 8192U * 512);
    EXPECT_EQ(v["partitions"][1]["filesystem"], "exfat");
    EXPECT_EQ(v.contains("found"), deep);
    if (deep) {
      ASSERT_EQ(v["found"].size(), 3U);
      EXPECT_EQ(v["found"][2]["partition"], 3);
    }
  }
}

// A deep search run as a job reports the bytes searched of the whole source,
// rising to its size; the quick listing sends nothing.
TEST(PartitionsRouter, ADeepSearchWithAJobIdSendsItsProgress) {
  std::mutex lock;
  std::vector<json> events;
  data_recovery::app::set_job_event_sink([&](const json& e) {
    std::lock_guard guard(lock);
    events.push_back(e);
  });
  const auto size = std::filesystem::file_size(kDisk);
  for (const bool deep : {false, true}) {
    events.clear();
    const auto answer =
        route_command("list_partitions", json{{"filePath", kDisk}, {"deep", deep}, {"jobId", "deep-1"}});
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
    if (!deep) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_FALSE(events.empty());
    std::uint64_t last = 0;
    for (const auto& e : events) {
      EXPECT_EQ(e["jobId"], "deep-1");
      EXPECT_EQ(e["phase"], "deep_search");
      EXPECT_EQ(e["total"], size);
      EXPECT_GE(e["done"].get<std::uint64_t>(), last);
      last = e["done"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, size);
  }
  data_recovery::app::set_job_event_sink({});
  // Once answered it is no longer running, so there is nothing to stop.
  const auto cancel = route_command("cancel_job", json{{"jobId", "deep-1"}});
  ASSERT_TRUE(cancel && cancel->ok);
  EXPECT_EQ(cancel->value, false);
}

// Cancelled at its first progress event (the first 4 MiB searched), the
// every-sector search answers what it found there, says it stopped and where;
// nothing after that place is searched.
TEST(PartitionsRouter, ACancelledDeepSearchAnswersWhatItFoundBeforeTheStop) {
  std::mutex lock;
  std::vector<json> events;
  data_recovery::app::set_job_event_sink([&](const json& e) {
    {
      std::lock_guard guard(lock);
      events.push_back(e);
    }
    if (e["done"] < e["total"]) {
      const auto cancel = route_command("cancel_job", json{{"jobId", "deep-2"}});
      EXPECT_TRUE(cancel && cancel->value == json(true)) << "the running search is found by its id";
    }
  });
  const auto answer = route_command(
      "list_partitions", json{{"filePath", kWiped}, {"deep", true}, {"everySector", true}, {"jobId", "deep-2"}});
  data_recovery::app::set_job_event_sink({});
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
  const json& v = answer->value;
  EXPECT_EQ(v["stopped"], true);
  EXPECT_EQ(v["searched"], 4U << 20);
  EXPECT_EQ(filesystems(v["found"]), std::vector<std::string>{"ntfs"}) << v["found"].dump();
  std::lock_guard guard(lock);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0]["done"], 4U << 20);

  // Not cancelled, the same search finds all three and says nothing of stopping.
  const auto whole =
      route_command("list_partitions", json{{"filePath", kWiped}, {"deep", true}, {"everySector", true}});
  ASSERT_TRUE(whole && whole->ok);
  EXPECT_FALSE(whole->value.contains("stopped"));
  EXPECT_EQ(filesystems(whole->value["found"]), (std::vector<std::string>{"ntfs", "exfat", "fat12"}));
}

// A disk with unreadable sectors between its volumes: the listing and both
// searches read past them as zeros, find every volume and count what could
// not be read.
TEST(PartitionsRouter, UnreadableSectorsAreCountedAndSearchedPast) {
  const std::uint64_t bad_at = (7U << 20) / 2;  // between the NTFS volume's end and the exFAT one
  auto mount = data_recovery::testing::FaultMount::mount({kWiped, {{bad_at, 8 * 512}, {(11U << 20) / 2, 512}}, 0});
  if (!mount) GTEST_SKIP() << "FUSE fault injection unavailable: " << mount.error();
  for (const bool every_sector : {false, true}) {
    const auto answer =
        route_command("list_partitions",
                      json{{"filePath", (*mount)->file().string()}, {"deep", true}, {"everySector", every_sector}});
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->value.dump() : "no answer");
    const json& v = answer->value;
    EXPECT_EQ(filesystems(v["found"]), (std::vector<std::string>{"ntfs", "exfat", "fat12"})) << every_sector;
    if (every_sector) {  // the boundary search reads only near its candidate positions
      EXPECT_EQ(v["unreadable_bytes"], 9 * 512);
      EXPECT_EQ(v["unreadable_ranges"], 2);
    }
  }
}

TEST(PartitionsRouter, AnswersArgumentAndSourceErrors) {
  struct Case {
    json args;
    std::string expected;
  };
  const std::vector<Case> cases{
      {json{{"filePath", kDisk}, {"deep", "yes"}},
       "invalid args `deep` for command `list_partitions`: invalid type: string \"yes\", expected a boolean"},
      {json{{"filePath", kDisk}, {"everySector", 1}},
       "invalid args `everySector` for command `list_partitions`: invalid type: integer `1`, expected a boolean"},
      {json{{"filePath", "/no/such/disk.img"}}, "找不到指定的來源映像檔或設備：/no/such/disk.img"},
  };
  for (const auto& c : cases) {
    const auto answer = route_command("list_partitions", c.args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, json(c.expected));
  }
  const auto missing = route_command("list_partitions", json::object());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->ok);
  EXPECT_TRUE(missing->value.get<std::string>().starts_with("invalid args `filePath` for command `list_partitions`"))
      << missing->value.dump();
}

}  // namespace
