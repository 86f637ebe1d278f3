// The microphone over a real PulseAudio daemon: its format, whole buffers of what was played into
// the default source, and a move to a new default source without a gap.

#include <pthread.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "platform/devices.h"
#include "pulse/pulse_support.h"

namespace {

using namespace pulse_test;
using Clock = std::chrono::steady_clock;

// Everything the tap was given, as one stream of channel 0.
struct Heard {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<uint32_t> lengths;
  std::vector<std::string> threads;
  Timeline timeline;

  void add(const platform::PCMBuffer& buffer) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mutex);
    timeline.add(buffer.frameLength(), buffer.format().sampleRate);
    lengths.push_back(buffer.frameLength());
    if (std::find(threads.begin(), threads.end(), name) == threads.end()) threads.push_back(name);
    samples.insert(samples.end(), buffer.floatChannelData(0), buffer.floatChannelData(0) + buffer.frameLength());
  }
};

class InputEngine : public PulseTest {};

TEST_F(InputEngine, HasTheDefaultSourcesOwnFormat) {
  EXPECT_EQ(platform::makeInputEngine()->inputFormat(), (platform::AudioFormat{48000, 1}));
  ASSERT_TRUE(run("pactl set-default-source headset.monitor"));
  EXPECT_EQ(platform::makeInputEngine()->inputFormat(), (platform::AudioFormat{48000, 2}));
}

TEST_F(InputEngine, DeliversWholeBuffersOfWhatIsPlayedOnItsOwnThread) {
  auto engine = platform::makeInputEngine();
  const auto format = engine->inputFormat();
  Heard heard;
  engine->installTap(4096, format, [&](const platform::PCMBuffer& buffer) { heard.add(buffer); });
  engine->prepare();
  engine->start();
  play(kShort, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  engine->stop();
  engine->removeTap();

  std::lock_guard lock(heard.mutex);
  ASSERT_GE(heard.lengths.size(), 2u);
  // The stop hands over what it heard since the last whole buffer.
  for (size_t i = 0; i + 1 < heard.lengths.size(); ++i) ASSERT_EQ(heard.lengths[i], 4096u);
  EXPECT_GT(heard.lengths.back(), 0u);
  EXPECT_LE(heard.lengths.back(), 4096u);
  EXPECT_EQ(heard.threads, std::vector<std::string>{"pellix-mic"});
  const double match = bestMatch(envelope(heard.samples, 48000), envelope(decoded(kShort, 48000), 48000));
  EXPECT_GT(match, 0.9);
  // Nothing arrives once stop has returned.
  const size_t delivered = heard.lengths.size();
  heard.mutex.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  heard.mutex.lock();
  EXPECT_EQ(heard.lengths.size(), delivered);
}

// A buffer bigger than all that is heard: the stop alone hands it over, with all of the sound.
TEST_F(InputEngine, TheStopHandsOverTheBufferNotYetFull) {
  auto engine = platform::makeInputEngine();
  Heard heard;
  engine->installTap(480000, {48000, 1}, [&](const platform::PCMBuffer& buffer) { heard.add(buffer); });
  engine->start();
  play(kShort, "mic");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(heard.mutex);
    EXPECT_TRUE(heard.lengths.empty());
  }
  engine->stop();
  engine->removeTap();

  std::lock_guard lock(heard.mutex);
  ASSERT_EQ(heard.lengths.size(), 1u);
  EXPECT_GT(heard.lengths[0], 3 * 48000u);
  EXPECT_LT(heard.lengths[0], 480000u);
  EXPECT_EQ(heard.threads, std::vector<std::string>{"pellix-mic"});
  EXPECT_GT(bestMatch(envelope(heard.samples, 48000), envelope(decoded(kShort, 48000), 48000)), 0.9);
}

// The stream moves to the new default: it hears what is played there, and its timeline keeps
// pace with the clock across the move.
TEST_F(InputEngine, FollowsANewDefaultSourceWithoutAGap) {
  auto engine = platform::makeInputEngine();
  Heard heard;
  engine->installTap(4096, {48000, 1}, [&](const platform::PCMBuffer& buffer) { heard.add(buffer); });
  engine->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  {
    std::lock_guard lock(heard.mutex);
    ASSERT_GE(heard.lengths.size(), 5u) << "the default source delivers nothing";
  }
  const auto change = Clock::now();
  ASSERT_TRUE(run("pactl set-default-source headset.monitor"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(clientRecordSources(), std::vector<std::string>{"headset.monitor"});
  play(kShort, "headset");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the end of it is on its way still
  engine->stop();

  std::lock_guard lock(heard.mutex);
  EXPECT_GT(bestMatch(envelope(heard.samples, 48000), envelope(decoded(kShort, 48000), 48000)), 0.9);
  EXPECT_NEAR(heard.timeline.gapAcross(change), 0, 0.03) << "a gap in the timeline";
}

TEST_F(InputEngine, LeavesNoStreamBehind) {
  {
    auto engine = platform::makeInputEngine();
    engine->installTap(4096, engine->inputFormat(), [](const platform::PCMBuffer&) {});
    engine->start();
    EXPECT_EQ(clientRecordStreams().size(), 1u);
    engine->stop();
    EXPECT_TRUE(noClientRecordStreams());
    engine->start();  // started again, then dropped without a stop
    EXPECT_EQ(clientRecordStreams().size(), 1u);
  }
  EXPECT_TRUE(noClientRecordStreams());
}

}  // namespace
