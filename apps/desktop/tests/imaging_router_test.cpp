// Rescue imaging as a routed job: its events carry the rescued and bad bytes
// and the phase, cancel_job stops it with the map saved, and running it again
// continues the map to a finished image with its manifest.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "data_recovery/app/router.hpp"
#include "temp_dir.hpp"

namespace {

using data_recovery::app::route_command;
using nlohmann::json;

// Two runs share one set of paths: the first is cancelled and must leave its map behind, the
// second is given the same map path and must finish the copy from there.
TEST(RouterImaging, CancelledThenRunAgainFinishesTheImage) {
  data_recovery::test::TempDir src;
  data_recovery::test::TempDir out;
  const auto disk = src / "disk.img";
  std::vector<std::uint8_t> bytes(16 << 20);
  // The fixed seed gives the same bytes on each run, and random content lets the final comparison
  // catch a region left as zeros or copied to the wrong offset.
  std::mt19937 rng(41);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  data_recovery::test::write_file(disk, bytes);
  const json args{{"filePath", disk}, {"imagePath", out / "copy.img"}, {"mapPath", out / "copy.map"}};

  // The job is cancelled from its first event on.
  std::mutex lock;
  std::vector<json> events;
  data_recovery::app::set_job_event_sink([&](const json& e) {
    {
      // The guard's scope ends before cancel_job is routed, because std::mutex is not recursive:
      // an event sent from inside that call on this thread would otherwise lock it twice.
      std::lock_guard guard(lock);
      events.push_back(e);
    }
    (void)route_command("cancel_job", json{{"jobId", e["jobId"]}});
  });
  json with_job = args;
  with_job["jobId"] = "image-1";
  const auto stopped = route_command("run_imaging", with_job);
  // The sink holds references to this test's locals and cancels whatever job reports to it, so it
  // is removed before the second run.
  data_recovery::app::set_job_event_sink({});
  ASSERT_TRUE(stopped && stopped->ok) << (stopped ? stopped->value.dump() : "no answer");
  EXPECT_EQ(stopped->value["stopped"], true);
  EXPECT_EQ(stopped->value["finished"], false);
  // Strictly less than 16 << 20 = 16777216 bytes, so the stop took effect before the copy was
  // complete.
  EXPECT_LT(stopped->value["rescued"].get<std::uint64_t>(), bytes.size());
  EXPECT_TRUE(stopped->value["manifest"].is_null());
  ASSERT_FALSE(events.empty());
  for (const char* key :
       {"jobId", "phase", "pass", "done", "total", "rescued", "bad", "nonTried", "rate", "secondsLeft"}) {
    EXPECT_TRUE(events.front().contains(key)) << key;
  }
  EXPECT_EQ(events.front()["phase"], "copying");
  EXPECT_EQ(events.front()["total"], bytes.size());
  EXPECT_TRUE(std::filesystem::exists(out / "copy.map"));

  const auto again = route_command("run_imaging", args);
  ASSERT_TRUE(again && again->ok) << (again ? again->value.dump() : "no answer");
  EXPECT_EQ(again->value["resumed"], true);
  EXPECT_EQ(again->value["finished"], true);
  // Counts the whole image, including what the cancelled run had already rescued.
  EXPECT_EQ(again->value["rescued"], bytes.size());
  EXPECT_EQ(again->value["unreadable"], 0);
  EXPECT_EQ(again->value["badRanges"], json::array());
  EXPECT_EQ(again->value["manifest"], out / "copy.img.manifest.txt");
  EXPECT_EQ(again->value["sha256"].get<std::string>().size(), 64U);
  EXPECT_EQ(data_recovery::test::read_file(out / "copy.img"), bytes);
}

TEST(RouterImaging, ArgumentsAreChecked) {
  struct Case {
    const char* args;
    const char* error;
  };
  // Each row breaks one rule: a required key left out, a negative count where an unsigned one is
  // expected, and 5000 passes against a limit of 1000.
  const std::vector<Case> cases{
      {R"({"filePath":"a","mapPath":"m"})", "missing required key imagePath"},
      {R"({"filePath":"a","imagePath":"i","mapPath":"m","retries":-1})", "expected u64"},
      {R"({"filePath":"a","imagePath":"i","mapPath":"m","retries":5000})", "at most 1000 retry passes"},
  };
  for (const auto& c : cases) {
    const auto answer = route_command("run_imaging", json::parse(c.args));
    ASSERT_TRUE(answer) << c.args;
    EXPECT_FALSE(answer->ok) << c.args;
    // The error is matched as a substring, so the text around it may change.
    EXPECT_NE(answer->value.get<std::string>().find(c.error), std::string::npos) << answer->value;
  }
}

}  // namespace
