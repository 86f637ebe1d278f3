// No server to reach, and a server that dies mid-capture: findings and silence, never a hang; each
// loss told once, and a server started again on the same socket recorded again.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "platform/devices.h"
#include "pulse/pulse_support.h"
#include "sources/call_tap.h"

namespace {

using namespace pulse_test;
using namespace std::chrono_literals;

class NoServer : public PulseTest {
 protected:
  void SetUp() override { setenv("PULSE_SERVER", "unix:/nonexistent/pellix/native", 1); }
};

TEST_F(NoServer, IsToldApartFromNoMicrophoneAndGivesATapThatCantOpen) {
  auto engine = platform::makeInputEngine();
  try {
    engine->inputFormat();
    FAIL() << "no server gave a format";
  } catch (const platform::AudioError& error) {
    EXPECT_EQ(std::string(error.what()), "No sound server (PulseAudio or PipeWire) answered: " +
                                             std::string(pa_strerror(PA_ERR_CONNECTIONREFUSED)) + ".");
  }
  engine->installTap(4096, {48000, 1}, [](const platform::PCMBuffer&) {});
  EXPECT_THROW(engine->start(), platform::AudioError);

  auto hardware = platform::connectAudioHardware();
  platform::TapDescription description;
  platform::AudioObjectID tap = 0;
  EXPECT_EQ(hardware->createProcessTap(description, tap), -PA_ERR_CONNECTIONREFUSED);
  try {
    sources::CallTap::open(hardware);
    FAIL() << "the tap opened";
  } catch (const sources::TapError& error) {
    EXPECT_EQ(error.message, "The sound server (PulseAudio or PipeWire) didn't open the computer's sound: " +
                                 std::string(pa_strerror(PA_ERR_CONNECTIONREFUSED)) + ".");
  }
}

// A daemon of its own, so that killing it leaves the shared one alone.
class ServerDeath : public PulseTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.started()) << "the test's own daemon can't be started";
    setenv("PULSE_SERVER", daemon_.server().c_str(), 1);
  }
  void kill() { ASSERT_TRUE(daemon_.kill()) << "the daemon still runs"; }
  const OwnDaemon daemon_;
};

TEST_F(ServerDeath, MidCaptureStopsTheDeliveriesAndNothingHangs) {
  auto engine = platform::makeInputEngine();
  std::atomic<long> micFrames = 0, callFrames = 0;
  std::atomic<int> micLost = 0, callLost = 0;
  engine->installTap(4096, engine->inputFormat(), [&](const platform::PCMBuffer& b) { micFrames += b.frameLength(); });
  engine->setLostHandler([&] { ++micLost; });
  engine->start();
  auto tap = sources::CallTap::open();
  tap->start([&](const platform::PCMBuffer& b) { callFrames += b.frameLength(); }, [&] { ++callLost; });
  // A fresh daemon takes a moment before its sinks run.
  for (int i = 0; i < 300 && (micFrames == 0 || callFrames == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(micFrames, 0);
  ASSERT_GT(callFrames, 0);

  kill();
  std::this_thread::sleep_for(300ms);
  const long micAtDeath = micFrames, callAtDeath = callFrames;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(micFrames, micAtDeath) << "the microphone made up sound";
  EXPECT_EQ(callFrames, callAtDeath) << "the tap made up sound";
  // Told once, however often they tried again meanwhile.
  EXPECT_EQ(micLost, 1);
  EXPECT_EQ(callLost, 1);

  auto stopped = std::async(std::launch::async, [&] {
    engine->stop();
    tap->close();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop or close hung";
  EXPECT_THROW(platform::makeInputEngine()->inputFormat(), platform::AudioError);
  EXPECT_THROW(sources::CallTap::open(), sources::TapError);
}

// Channel 0 of every buffer, as one stream.
struct Heard {
  std::mutex mutex;
  std::vector<float> samples;
  std::atomic<int> lost = 0;

  void add(const platform::PCMBuffer& buffer) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
  // How well what came after the first `from` samples matches `file`.
  double matchAfter(size_t from, const std::string& file) {
    std::lock_guard lock(mutex);
    const std::vector<float> after(samples.begin() + long(std::min(from, samples.size())), samples.end());
    return bestMatch(envelope(after, 48000), envelope(decoded(file, 48000), 48000));
  }
};

// Both record again on the new daemon's defaults, each loss is told once, and the microphone's
// time away comes in as silence, so its stream keeps the clock.
TEST_F(ServerDeath, AndARestartOnTheSameSocketIsRecordedAgain) {
  auto engine = platform::makeInputEngine();
  Heard mic, call;
  engine->installTap(4096, engine->inputFormat(), [&](const platform::PCMBuffer& b) { mic.add(b); });
  engine->setLostHandler([&] { ++mic.lost; });
  const auto started = std::chrono::steady_clock::now();
  engine->start();
  auto tap = sources::CallTap::open();
  tap->start([&](const platform::PCMBuffer& b) { call.add(b); }, [&] { ++call.lost; });
  for (int i = 0; i < 300 && (mic.size() == 0 || call.size() == 0); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(mic.size(), 0u);
  ASSERT_GT(call.size(), 0u);

  kill();
  std::this_thread::sleep_for(1s);  // a few attempts that find no one
  ASSERT_TRUE(daemon_.restart()) << "the daemon can't be started again";
  const size_t micBefore = mic.size(), callBefore = call.size();
  for (int i = 0; i < 300 && (mic.size() == micBefore || call.size() == callBefore); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GT(mic.size(), micBefore) << "the microphone isn't recorded again";
  ASSERT_GT(call.size(), callBefore) << "the call isn't recorded again";

  const size_t micBack = mic.size(), callBack = call.size();
  std::thread speakers([] { play(kOther, "speakers"); });
  play(kShort, "mic");
  speakers.join();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(mic.matchAfter(micBack, kShort), 0.9);
  EXPECT_GT(call.matchAfter(callBack, kOther), 0.9);
  EXPECT_LT(call.matchAfter(callBack, kShort), 0.5) << "the microphone is in the call";
  EXPECT_EQ(mic.lost, 1);
  EXPECT_EQ(call.lost, 1);
  // Every moment since the start is in the microphone's stream, the time away as silence (within
  // a buffer and what a busy machine delays).
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_NEAR(double(mic.size()) / 48000, elapsed, 0.3);

  auto stopped = std::async(std::launch::async, [&] {
    engine->stop();
    tap->close();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop or close hung";
}

}  // namespace
