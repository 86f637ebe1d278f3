// The scripted microphone plays its file in real time, in whole buffers of the tap's size and format.

#include "platform/fake/fake_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "platform/devices.h"

namespace {

constexpr const char* kSpeech = TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav";

// The file itself at `rate`, through the same services the microphone uses.
std::vector<float> reference(double rate) {
  auto reader = platform::openSoundFile(kSpeech);
  auto converter = platform::makeConverter(reader->processingFormat(), {rate, 1});
  auto slice = platform::PCMBuffer::make(reader->processingFormat(), 4096);
  auto out = platform::PCMBuffer::make({rate, 1}, 4096);
  std::vector<float> samples;
  for (;;) {
    std::string error;
    // Each request reads the next slice of the file. A read of no frames means the file is over,
    // and endOfStream then lets the converter give out what it still holds.
    const auto status = converter->convert(*out, error, [&](uint32_t, platform::ConverterInputStatus& s) {
      reader->read(*slice, 4096);
      s = slice->frameLength() ? platform::ConverterInputStatus::haveData : platform::ConverterInputStatus::endOfStream;
      return slice->frameLength() ? slice.get() : nullptr;
    });
    samples.insert(samples.end(), out->floatChannelData(0), out->floatChannelData(0) + out->frameLength());
    // Checked after the samples are added, so the frames that come with the final status are kept.
    if (status != platform::ConverterOutputStatus::haveData) return samples;
  }
}

TEST(FakeMicrophone, PlaysItsFileInRealTimeInWholeBuffers) {
  // The input has two channels and the test listens to the second, so the file's sound has to be
  // there too and not just in the first.
  fake::setDeviceScenario(R"({"inputRate": 32000, "inputChannels": 2, "micFile": ")" + std::string(kSpeech) + R"("})");
  auto engine = platform::makeInputEngine();
  const auto format = engine->inputFormat();
  EXPECT_EQ(format, (platform::AudioFormat{32000, 2}));
  std::mutex mutex;
  std::vector<float> heard;
  std::atomic<bool> whole = true;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  engine->installTap(4096, format, [&](const platform::PCMBuffer& buffer) {
    if (buffer.frameLength() != 4096 || !(buffer.format() == format)) whole = false;
    std::lock_guard lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    heard.insert(heard.end(), buffer.floatChannelData(1), buffer.floatChannelData(1) + buffer.frameLength());
  });
  engine->prepare();
  engine->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  engine->stop();
  engine->removeTap();
  // The engine has been stopped and its tap removed, and the lock covers the reads of what the
  // callback wrote.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(whole);
  // 3.5 s at 4096 frames of 32 kHz a buffer: about 27, each 0.128 s after the one before.
  ASSERT_GE(arrivals.size(), 20u);
  EXPECT_LE(arrivals.size(), 30u);
  // N buffers have N - 1 gaps between them, and one gap is allowed as slack. For 27 buffers the
  // first and last must be at least 25 * 128 = 3200 ms apart.
  EXPECT_GE(arrivals.back() - arrivals.front(), std::chrono::milliseconds(128 * (arrivals.size() - 2)));
  // The file's 2.99 s come first, sample for sample, then silence.
  const auto expected = reference(32000);
  // Stops the test here if too little was heard, since the loop below reads heard at every index
  // of expected.
  ASSERT_GT(heard.size(), expected.size());
  double error = 0, energy = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    error += (heard[i] - expected[i]) * (heard[i] - expected[i]);
    energy += expected[i] * expected[i];
  }
  // The squared error is measured against the signal's own energy, so the limit doesn't depend on
  // loudness: a millionth in energy is about a thousandth in amplitude.
  EXPECT_LT(error, 1e-6 * energy);
  EXPECT_GT(energy, 1.0);
  // The first 64 frames after the file, 2 ms at 32 kHz, are not checked. From there on each sample
  // must be exactly zero.
  for (size_t i = expected.size() + 64; i < heard.size(); ++i) ASSERT_EQ(heard[i], 0.0f) << i;
}

TEST(FakeMicrophone, FailsToStartAsTheScenarioSays) {
  // Reading the format and installing the tap must work even at a rate of 0, because only start is
  // expected to throw.
  for (const char* scenario : {R"({"inputStartFails": true})", R"({"inputRate": 0})"}) {
    fake::setDeviceScenario(scenario);
    auto engine = platform::makeInputEngine();
    engine->installTap(4096, engine->inputFormat(), [](const platform::PCMBuffer&) {});
    EXPECT_THROW(engine->start(), platform::AudioError) << scenario;
  }
  fake::setDeviceScenario(R"({"inputRate": 0})");
  EXPECT_EQ(platform::makeInputEngine()->inputFormat().sampleRate, 0);
}

TEST(FakePermission, AnswersAsTheScenarioSays) {
  fake::setDeviceScenario(R"({"authorization": "denied", "grant": false})");
  EXPECT_EQ(platform::captureAuthorizationStatus(), platform::CaptureAuthorization::denied);
  EXPECT_FALSE(platform::requestCaptureAccess());
  // An empty scenario replaces the one before it, and its defaults are authorized and granted.
  fake::setDeviceScenario("{}");
  EXPECT_EQ(platform::captureAuthorizationStatus(), platform::CaptureAuthorization::authorized);
  EXPECT_TRUE(platform::requestCaptureAccess());
}

}  // namespace
