/*
 * Checks the state a recording's threads share: its starting values, that pause and stop are held
 * independently, and that polling threads see the stop.
 */
#include "record/recording.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Recording, StartsRunningWithNothingRecorded) {
  record::Recording state;
  EXPECT_FALSE(state.paused());
  EXPECT_FALSE(state.stopped());
  EXPECT_EQ(state.frames.load(), 0);
  // Any interval measured from the start exceeds the level interval, without overflow.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_LE(state.lastLevel, now - std::chrono::milliseconds(80));
  // steady_clock may count from boot, so a zero time point could be less than a year old and fail
  // here.
  EXPECT_LE(state.lastLevel, now - std::chrono::hours(24 * 365));
}

TEST(Recording, FlagsHoldTheLastValueSet) {
  record::Recording state;
  state.setPaused(true);
  state.setPaused(true);
  EXPECT_TRUE(state.paused());
  state.setPaused(false);
  EXPECT_FALSE(state.paused());
  state.setPaused(true);
  state.setStopped(true);
  EXPECT_TRUE(state.stopped());
  EXPECT_TRUE(state.paused());
}

TEST(Recording, FlagsAreSafeFromManyThreads) {
  record::Recording state;
  std::vector<std::thread> readers;
  std::atomic<int> sawStopped{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!state.stopped()) (void)state.paused();
      sawStopped.fetch_add(1);
    });
  // The last i is 9999, which is odd, so the loop ends unpaused, as the final check expects.
  for (int i = 0; i < 10000; ++i) state.setPaused(i % 2 == 0);
  // Must come before the joins: the readers spin until they see it.
  state.setStopped(true);
  for (auto& r : readers) r.join();
  EXPECT_EQ(sawStopped.load(), 4);
  EXPECT_FALSE(state.paused());
}

}  // namespace
