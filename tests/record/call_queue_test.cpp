#include "sources/call_queue.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

#include "sound_files.h"

namespace {

using record_test::channel0;
using record_test::workBuffer;

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(i) / 65536.0f;  // exact in float, all distinct
  return v;
}

TEST(CallQueue, TakeGivesNothingForNoFrames) {
  sources::CallQueue queue;
  queue.add(*workBuffer(ramp(10)));
  EXPECT_EQ(queue.take(0), nullptr);
  EXPECT_EQ(queue.take(-1), nullptr);
  // Nothing was removed by those.
  EXPECT_EQ(channel0(*queue.take(10)), ramp(10));
}

TEST(CallQueue, TakeFromEmptyGivesZeros) {
  sources::CallQueue queue;
  const auto chunk = queue.take(1600);
  ASSERT_NE(chunk, nullptr);
  EXPECT_EQ(chunk->format(), (platform::AudioFormat{16000, 1}));
  EXPECT_EQ(channel0(*chunk), std::vector<float>(1600, 0.0f));
}

TEST(CallQueue, ShortQueueIsPaddedAndEmptied) {
  sources::CallQueue queue;
  const auto samples = ramp(101);
  queue.add(*workBuffer(std::vector<float>(samples.begin() + 1, samples.end())));  // 100, none zero
  const auto chunk = channel0(*queue.take(160));
  ASSERT_EQ(chunk.size(), 160u);
  EXPECT_EQ(std::vector<float>(chunk.begin(), chunk.begin() + 100),
            std::vector<float>(samples.begin() + 1, samples.end()));
  EXPECT_EQ(std::vector<float>(chunk.begin() + 100, chunk.end()), std::vector<float>(60, 0.0f));
  EXPECT_EQ(channel0(*queue.take(5)), std::vector<float>(5, 0.0f));
}

TEST(CallQueue, TakeGivesTheOldestAndKeepsTheRestInOrder) {
  sources::CallQueue queue;
  const auto samples = ramp(500);
  queue.add(*workBuffer(std::vector<float>(samples.begin(), samples.begin() + 200)));
  queue.add(*workBuffer(std::vector<float>(samples.begin() + 200, samples.end())));
  EXPECT_EQ(channel0(*queue.take(160)), std::vector<float>(samples.begin(), samples.begin() + 160));
  EXPECT_EQ(channel0(*queue.take(340)), std::vector<float>(samples.begin() + 160, samples.end()));
}

TEST(CallQueue, KeepsTheNewestTwoSeconds) {
  sources::CallQueue queue;
  const auto samples = ramp(40000);
  queue.add(*workBuffer(samples));
  EXPECT_EQ(channel0(*queue.take(1))[0], samples[8000]);
  // 31999 left: the next 32000 are those, then one zero.
  const auto rest = channel0(*queue.take(32000));
  EXPECT_EQ(std::vector<float>(rest.begin(), rest.end() - 1),
            std::vector<float>(samples.begin() + 8001, samples.end()));
  EXPECT_EQ(rest.back(), 0.0f);
}

TEST(CallQueue, PeakIsTheLoudestMagnitudeEverAdded) {
  sources::CallQueue queue;
  EXPECT_EQ(queue.peak(), 0.0f);
  queue.add(*workBuffer({0.1f, -0.7f, 0.3f}));
  EXPECT_FLOAT_EQ(queue.peak(), 0.7f);
  queue.add(*workBuffer({0.2f}));
  EXPECT_FLOAT_EQ(queue.peak(), 0.7f);
  queue.clear();
  EXPECT_FLOAT_EQ(queue.peak(), 0.7f);
  EXPECT_EQ(channel0(*queue.take(4)), std::vector<float>(4, 0.0f));
  queue.take(1);
  EXPECT_FLOAT_EQ(queue.peak(), 0.7f);
}

// With one timeline, the call's sample at place p is placeValue(p): every taken sample shows the
// place it came from.
float placeValue(int64_t p) { return float(p + 1) / 1048576.0f; }

std::vector<float> callPlaces(int64_t from, int64_t to) {
  std::vector<float> v;
  for (int64_t p = from; p < to; ++p) v.push_back(placeValue(p));
  return v;
}

// Two files: the call's thread runs ahead of the microphone's by `lead` samples (or behind it, by
// a negative one), the microphone is paused on some of its 1600-sample buffers, and each buffer it
// records gets the call samples of its own stretch; those that hadn't come when it was taken are
// silence, never put into a later stretch. The mix's queue that paired the oldest waiting samples
// dropped those ahead of the microphone at each pause, and every later stretch got the call's next.
TEST(OneTimeline, EachMicrophoneStretchGetsTheCallsOwn) {
  constexpr int64_t kBuffer = 1600;
  for (const int64_t lead : {int64_t(0), int64_t(800), int64_t(1600), int64_t(2400), int64_t(4000), int64_t(-800)}) {
    sources::CallQueue queue(true);
    int64_t added = 0;
    const auto addUpTo = [&](int64_t place) {
      if (place > added) queue.add(*workBuffer(callPlaces(added, place)));
      added = std::max(added, place);
    };
    for (int64_t k = 0; k < 40; ++k) {
      const int64_t from = k * kBuffer, to = from + kBuffer;
      addUpTo(to + lead);
      if (k % 3 == 1 || k % 7 == 0) {
        queue.leaveOut(long(kBuffer));
        continue;
      }
      const auto chunk = channel0(*queue.take(long(kBuffer)));
      ASSERT_EQ(chunk.size(), size_t(kBuffer));
      for (int64_t i = 0; i < kBuffer; ++i) {
        const float wanted = from + i < added ? placeValue(from + i) : 0.0f;
        ASSERT_EQ(chunk[size_t(i)], wanted) << "lead " << lead << ", buffer " << k << ", sample " << i;
      }
    }
  }
}

TEST(OneTimeline, PeakAndTheStopsRestCountOnlyWhatTheMicrophoneRecorded) {
  sources::CallQueue queue(true);
  queue.add(*workBuffer(std::vector<float>(1600, 0.9f)));  // comes with a paused stretch
  queue.add(*workBuffer(callPlaces(1600, 4000)));
  queue.leaveOut(1600);
  EXPECT_EQ(queue.peak(), 0.0f);
  EXPECT_EQ(channel0(*queue.take(1600)), callPlaces(1600, 3200));
  EXPECT_EQ(queue.peak(), placeValue(3199));
  // The rest is what comes after the microphone's last buffer, in its place.
  EXPECT_EQ(channel0(*queue.takeAll()), callPlaces(3200, 4000));
  EXPECT_EQ(queue.takeAll(), nullptr);
}

TEST(Mix, AddsAndClamps) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float mic, call, mixed;
  };
  const std::vector<Case> cases{{0.8f, 0.6f, 1.0f}, {-0.9f, -0.5f, -1.0f}, {0.25f, -0.5f, -0.25f},
                                {nan, 0.1f, 1.0f},  {0.1f, nan, 1.0f},     {0.0f, 0.0f, 0.0f}};
  std::vector<float> mic, call;
  for (const auto& c : cases) {
    mic.push_back(c.mic);
    call.push_back(c.call);
  }
  const auto out = sources::mix(*workBuffer(mic), *workBuffer(call));
  ASSERT_NE(out, nullptr);
  const auto mixed = channel0(*out);
  ASSERT_EQ(mixed.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_FLOAT_EQ(mixed[i], cases[i].mixed) << "case " << i;
}

TEST(Mix, KeepsTheMicrophoneLength) {
  std::vector<float> mic(1600), call(1000, 0.5f);
  for (size_t i = 0; i < mic.size(); ++i) mic[i] = (i % 2 ? 1.5f : -0.25f);
  const auto out = channel0(*sources::mix(*workBuffer(mic), *workBuffer(call)));
  ASSERT_EQ(out.size(), 1600u);
  for (size_t i = 0; i < 1000; ++i) ASSERT_FLOAT_EQ(out[i], i % 2 ? 1.0f : 0.25f) << i;
  for (size_t i = 1000; i < 1600; ++i) ASSERT_FLOAT_EQ(out[i], i % 2 ? 1.0f : -0.25f) << i;

  // A longer call buffer is cut to the microphone's length.
  const auto shorter = channel0(*sources::mix(*workBuffer({0.1f, 0.2f}), *workBuffer({0.1f, 0.1f, 0.9f})));
  EXPECT_EQ(shorter.size(), 2u);
}

TEST(Mix, WithAnEmptyQueueGivesTheMicrophoneClamped) {
  sources::CallQueue queue;
  const auto silence = queue.take(4);
  EXPECT_EQ(channel0(*sources::mix(*workBuffer({0.5f, -2.0f, 3.0f, -0.125f}), *silence)),
            (std::vector<float>{0.5f, -1.0f, 1.0f, -0.125f}));
}

}  // namespace
