// No server to reach, and a server that dies mid-capture: findings and silence, never a hang.

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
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

TEST_F(NoServer, MeansNoMicrophoneAndATapThatCantOpen) {
  auto engine = platform::makeInputEngine();
  EXPECT_EQ(engine->inputFormat().sampleRate, 0);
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
    EXPECT_EQ(error.message, "macOS didn't open this Mac's sound (" + std::to_string(-PA_ERR_CONNECTIONREFUSED) + ").");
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
  engine->installTap(4096, engine->inputFormat(), [&](const platform::PCMBuffer& b) { micFrames += b.frameLength(); });
  engine->start();
  auto tap = sources::CallTap::open();
  tap->start([&](const platform::PCMBuffer& b) { callFrames += b.frameLength(); });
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

  auto stopped = std::async(std::launch::async, [&] {
    engine->stop();
    tap->close();
  });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop or close hung";
  EXPECT_EQ(platform::makeInputEngine()->inputFormat().sampleRate, 0);
  EXPECT_THROW(sources::CallTap::open(), sources::TapError);
}

}  // namespace
