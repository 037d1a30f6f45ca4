/*
 * Checks the state a job shares with its workers: progress goes out to an observer, damage records
 * come in from several threads, and a stop request makes a source tied to the job fail its reads.
 */
#include "data_recovery/core/job.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace data_recovery::core;

TEST(JobContext, PassesProgressToItsObserver) {
  std::vector<std::string> seen;
  JobContext job([&](const JobProgress& p) {
    seen.push_back(std::to_string(p.done) + "/" + std::to_string(p.total) + " " + std::string(p.phase));
  });
  job.progress(0, 10, "carve");
  job.progress(10, 10, "carve");
  EXPECT_EQ(seen, (std::vector<std::string>{"0/10 carve", "10/10 carve"}));
  JobContext silent;
  silent.progress(1, 2);  // no observer: nothing to call
}

TEST(JobContext, CollectsDamageFromManyThreads) {
  JobContext job;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&job, t] {
      // Offsets never repeat across threads (thread 3 adds 3000 to 3099), so the expected 400
      // doesn't depend on how equal records are treated.
      for (int i = 0; i < 100; ++i) job.add_damage({static_cast<std::uint64_t>(t * 1000 + i), "record", "bad"});
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(job.damage().size(), 400u);
}

TEST(CancellableSource, ReadsThroughUntilStoppedThenFailsEveryRead) {
  MemoryBlockSource memory(std::vector<std::uint8_t>(64, 7));
  JobContext job;
  CancellableSource source(memory, job);
  std::uint8_t buf[8];
  ASSERT_TRUE(source.read_at(0, buf));
  EXPECT_EQ(buf[3], 7);
  EXPECT_EQ(source.size(), 64u);
  job.request_stop();
  // Every range lies inside the 64 bytes (56 + 8 = 64), so only the stop can fail these reads.
  for (std::uint64_t at : {0u, 8u, 56u}) {
    const auto r = source.read_at(at, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), ReadError::io(ECANCELED).display());
  }
}

}  // namespace
