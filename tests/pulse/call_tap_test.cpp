// The system-sound tap over a real PulseAudio daemon: the monitor of the default sink, captured
// while speech plays, followed to a new default sink, and nothing left on the server afterwards.

#include "sources/call_tap.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "devices/hardware_spy.h"
#include "platform/devices.h"
#include "pulse/pulse_support.h"

namespace {

using namespace pulse_test;
using Clock = std::chrono::steady_clock;
using platform::PropertyAddress;

// What the tap's callback was given, the two channels kept apart so each can be matched on its
// own. The callback fills it on the capture thread while the test thread reads it, so the mutex
// guards every field.
struct Heard {
  std::mutex mutex;
  std::vector<float> left, right;
  size_t buffers = 0;
  bool formatsMatch = true;
  std::vector<std::string> threads;
  Timeline timeline;

  void add(const platform::PCMBuffer& buffer) {
    // Linux thread names hold at most 15 characters and a terminator, so 16 bytes fit any of them.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    ++buffers;
    timeline.add(buffer.frameLength(), buffer.format().sampleRate);
    // A wrong format is only noted here and checked at the end of the test. The right channel is
    // read below whatever the format says, so buffers must have two channels.
    if (!(buffer.format() == platform::AudioFormat{48000, 2})) formatsMatch = false;
    // Each name is kept once, so a list of one name proves that no buffer came on a thread named
    // otherwise.
    if (std::find(threads.begin(), threads.end(), name) == threads.end()) threads.push_back(name);
    left.insert(left.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
    right.insert(right.end(), buffer.floatChannelData(1), buffer.floatChannelData(1) + buffer.frameLength());
  }
};

// Compares loudness per 10 ms, 480 samples at 48000, at every offset where the file fits, so
// silence before the speech does no harm. A capture shorter than the file gives -1.
double matchOf(const std::vector<float>& captured, const std::string& file) {
  return bestMatch(envelope(captured, 48000), envelope(decoded(file, 48000), 48000));
}

// These tests call the platform's audio hardware directly, without the CallTap built on it.
class Hardware : public PulseTest {};

TEST_F(Hardware, TapsTheDefaultSinksMonitorAsStereoFloat) {
  auto hardware = platform::connectAudioHardware();
  platform::TapDescription description;
  description.uuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  platform::AudioObjectID tap = 0;
  ASSERT_EQ(hardware->createProcessTap(description, tap), 0);
  ASSERT_NE(tap, 0u);
  platform::StreamBasicDescription format{};
  uint32_t size = sizeof format;
  ASSERT_EQ(hardware->getPropertyData(tap, PropertyAddress{platform::kSelectorTapFormat}, size, &format), 0);
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.formatID, platform::kFormatLinearPCM);
  EXPECT_EQ(format.formatFlags, platform::kFormatFlagIsFloat | platform::kFormatFlagIsPacked);
  // Two channels of 32-bit floats, interleaved: 2 × 4 = 8 bytes a frame, and the same a packet, as
  // a packet is one frame.
  EXPECT_EQ(format.bytesPerFrame, 8u);
  EXPECT_EQ(format.bytesPerPacket, 8u);
  EXPECT_EQ(format.framesPerPacket, 1u);
  EXPECT_EQ(format.channelsPerFrame, 2u);
  EXPECT_EQ(format.bitsPerChannel, 32u);

  std::optional<std::string> uid;
  ASSERT_EQ(hardware->getPropertyString(tap, PropertyAddress{platform::kSelectorDeviceUID}, uid), 0);
  EXPECT_EQ(uid, description.uuid);
  // The fixture has already made speakers the default, so the second pass is the one that shows a
  // change being followed: an answer remembered from the first would fail it.
  for (const std::string sink : {"speakers", "headset"}) {
    ASSERT_TRUE(run("pactl set-default-sink " + sink));
    platform::AudioObjectID output = 0;
    // The variable still holds the size of the format asked for above.
    size = sizeof output;
    ASSERT_EQ(hardware->getPropertyData(platform::kAudioObjectSystemObject,
                                        PropertyAddress{platform::kSelectorDefaultOutputDevice}, size, &output),
              0);
    ASSERT_NE(output, 0u);
    // Emptied so that the UID of the previous pass can't be taken for this one's.
    uid.reset();
    ASSERT_EQ(hardware->getPropertyString(output, PropertyAddress{platform::kSelectorDeviceUID}, uid), 0);
    EXPECT_EQ(uid, sink);
  }
  EXPECT_EQ(hardware->destroyProcessTap(tap), 0);
}

// Every failure is the server's error code, negated, and never 0.
TEST_F(Hardware, FailsWithTheServersNegatedErrorCodes) {
  auto hardware = platform::connectAudioHardware();
  platform::AudioObjectID id = 0;
  platform::StreamBasicDescription format{};
  uint32_t wrongSize = 8;
  std::optional<std::string> uid;
  platform::AudioDeviceIOProcID proc = 0;
  auto queue = std::make_shared<platform::SerialQueue>("test");
  platform::TapDescription excluding;
  excluding.excludedProcesses = {1234};
  // The calls run in order while the list is built, before any status is checked, so one wrong
  // status doesn't keep the others from being tried. Nothing here has made an object 0x999.
  const std::vector<std::pair<const char*, platform::OSStatus>> failures = {
      {"a tap that leaves a process out", hardware->createProcessTap(excluding, id)},
      {"the format of no tap",
       hardware->getPropertyData(0x999, PropertyAddress{platform::kSelectorTapFormat}, wrongSize, &format)},
      {"an unknown selector", hardware->getPropertyData(platform::kAudioObjectSystemObject,
                                                        PropertyAddress{platform::fourCC("abcd")}, wrongSize, &format)},
      {"the UID of no object", hardware->getPropertyString(0x999, PropertyAddress{platform::kSelectorDeviceUID}, uid)},
      {"an aggregate of no tap", hardware->createAggregateDevice(nlohmann::json{{"taps", {{{"uid", "NONE"}}}}}, id)},
      {"an aggregate without taps", hardware->createAggregateDevice(nlohmann::json{{"name", "x"}}, id)},
      {"a callback on no device", hardware->createIOProcIDWithBlock(proc, 0x999, queue, [](auto&) {})},
      {"starting no callback", hardware->deviceStart(0x999, 7)},
      {"stopping no callback", hardware->deviceStop(0x999, 7)},
      {"destroying no callback", hardware->destroyIOProcID(0x999, 7)},
      {"destroying no aggregate", hardware->destroyAggregateDevice(0x999)},
      {"destroying no tap", hardware->destroyProcessTap(0x999)},
  };
  for (const auto& [what, status] : failures) {
    EXPECT_LT(status, 0) << what;
    EXPECT_GE(status, -PA_ERR_MAX) << what;
  }
  // These two are picked by position, so a new case belongs between the first and the last.
  EXPECT_EQ(failures[0].second, -PA_ERR_NOTSUPPORTED);
  EXPECT_EQ(failures.back().second, -PA_ERR_NOENTITY);
}

class PulseCallTap : public PulseTest {};

TEST_F(PulseCallTap, OpensOnTheDefaultOutput) {
  // The spy is passed in so that the aggregate's description can be read back; opening alone must
  // make it, before any start.
  auto spy = std::make_shared<HardwareSpy>();
  auto tap = sources::CallTap::open(spy);
  EXPECT_EQ(tap->format, (platform::AudioFormat{48000, 2}));
  ASSERT_EQ(spy->aggregates.size(), 1u);
  EXPECT_EQ(spy->aggregates[0].value("master", ""), "speakers");
  EXPECT_TRUE(clientRecordStreams().empty()) << "the stream is made when the device starts";
  tap->close();
}

// Each side's sound as one stream, and when the sound just after each buffer was heard.
struct Timed {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::pair<size_t, platform::HeardTime>> ends;
  void add(const platform::PCMBuffer& buffer) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
    // The size after the insert is the index one past this buffer's last sample, the point its
    // heard time belongs to.
    ends.emplace_back(samples.size(), buffer.heardUntil());
  }
  // When the first sample louder than `level` was heard: from the buffer that holds it.
  platform::HeardTime onset(float level, double rate) {
    std::lock_guard lock(mutex);
    const auto loud = std::find_if(samples.begin(), samples.end(), [level](float x) { return std::fabs(x) > level; });
    // With nothing loud enough this is the total count, which no end exceeds, so the result is
    // empty.
    const auto at = size_t(loud - samples.begin());
    // Counts back from the end of the first timed buffer that reaches past the sample. With
    // buffers of 4096 at 48000 and the onset at sample 5000, that end is 8192, and the onset was
    // heard 3192 / 48000 = 0.0665 s before it.
    for (const auto& [end, heard] : ends)
      if (end > at && heard)
        return *heard - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>((end - at) / rate));
    return std::nullopt;
  }
};

// With the speakers' monitor as the default source, the microphone and the call read the very
// same sound, the one in buffers of 4096 frames and the other in the server's fragments, each
// coming when its thread gets to it: the times each says its sound was heard agree all the same,
// which is what pairs the two for the echo canceller.
TEST_F(PulseCallTap, AndTheMicrophoneSayTheSameSoundWasHeardAtTheSameTime) {
  // This comes before the engine is made, as its format is the default source's.
  ASSERT_TRUE(run("pactl set-default-source speakers.monitor"));
  auto engine = platform::makeInputEngine();
  const auto format = engine->inputFormat();
  Timed mic, call;
  engine->installTap(4096, format, [&](const platform::PCMBuffer& buffer) { mic.add(buffer); });
  engine->start();
  auto tap = sources::CallTap::open();
  tap->start([&](const platform::PCMBuffer& buffer) { call.add(buffer); });
  // Both streams must be running before the sound begins, or one could miss the true onset.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  play(kShort, "speakers");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tap->close();
  engine->stop();
  const auto micHeard = mic.onset(0.1f, format.sampleRate), callHeard = call.onset(0.1f, tap->format.sampleRate);
  ASSERT_TRUE(micHeard) << "no time with the microphone's sound";
  ASSERT_TRUE(callHeard) << "no time with the call's sound";
  // A buffer of 4096 frames lasts about 85 ms at 48000, so times taken merely from when buffers
  // arrive would not agree to 10 ms.
  EXPECT_NEAR(std::chrono::duration<double>(*micHeard - *callHeard).count(), 0, 0.01);
}

TEST_F(PulseCallTap, CapturesWhatTheSpeakersPlayAndLeavesNothing) {
  auto tap = sources::CallTap::open();
  Heard heard;
  tap->start([&](const platform::PCMBuffer& buffer) { heard.add(buffer); });
  EXPECT_EQ(clientRecordSources(), std::vector<std::string>{"speakers.monitor"});
  EXPECT_NE(output("pactl list source-outputs").find("media.name = \"Pellix meeting\""), std::string::npos);
  play(kShort, "speakers");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the end of it is on its way still
  tap->close();
  const size_t buffers = heard.buffers;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Locked only after the wait: held during it, the mutex would block a late callback before it
  // could be counted.
  std::lock_guard lock(heard.mutex);
  EXPECT_EQ(heard.buffers, buffers) << "the sink was called after close";
  EXPECT_TRUE(heard.formatsMatch);
  EXPECT_EQ(heard.threads, std::vector<std::string>{"pellix-listen.c"});
  EXPECT_GT(matchOf(heard.left, kShort), 0.9);
  // A silent right channel would have a flat envelope, which scores -1.
  EXPECT_GT(matchOf(heard.right, kShort), 0.9);
  EXPECT_TRUE(noClientRecordStreams());
}

TEST_F(PulseCallTap, FollowsANewDefaultSinkWithoutEndingOrAGap) {
  auto tap = sources::CallTap::open();
  Heard heard;
  tap->start([&](const platform::PCMBuffer& buffer) { heard.add(buffer); });
  play(kShort, "speakers");
  {
    // The lock ends with this block, so the callback can go on through the move.
    std::lock_guard lock(heard.mutex);
    ASSERT_GT(heard.buffers, 0u);
  }
  // Taken before the switch, so that whatever the move delays counts as after it.
  const auto change = Clock::now();
  ASSERT_TRUE(run("pactl set-default-sink headset"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Exactly one entry: the old monitor must no longer be recorded.
  EXPECT_EQ(clientRecordSources(), std::vector<std::string>{"headset.monitor"});
  play(kOther, "headset");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tap->close();

  std::lock_guard lock(heard.mutex);
  EXPECT_GT(matchOf(heard.left, kShort), 0.9);
  // Both sentences are sought in one capture from a single start, so the callback must have
  // outlived the move.
  EXPECT_GT(matchOf(heard.left, kOther), 0.9);
  // Compares the least lateness before the change with the least from 500 ms after it: 0.02 s and
  // then 0.04 s gives 0.02 and passes, while 0.10 s gives 0.08 and fails. The second sentence
  // lasts long enough to supply the later deliveries.
  EXPECT_NEAR(heard.timeline.gapAcross(change), 0, 0.03) << "a gap in the timeline";
  EXPECT_TRUE(noClientRecordStreams());
}

}  // namespace
