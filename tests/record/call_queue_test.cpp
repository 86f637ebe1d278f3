#include "sources/call_queue.h"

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
