#include "sources/sound_file_feeder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process/globals.h"
#include "record/recording.h"
#include "sound_files.h"

namespace {

using namespace std::chrono_literals;
using record_test::TempDir;
using record_test::writeWav;

struct Delivery {
  std::chrono::steady_clock::time_point time;
  platform::AudioFormat format;
  std::vector<float> samples;
};

// Keeps every delivery, from the feeder's thread.
class Deliveries {
 public:
  sources::Sink sink() {
    return [this](const platform::PCMBuffer& buffer) {
      std::lock_guard guard(mutex_);
      got_.push_back({std::chrono::steady_clock::now(), buffer.format(), record_test::channel0(buffer)});
    };
  }
  std::vector<Delivery> all() {
    std::lock_guard guard(mutex_);
    return got_;
  }
  bool waitFor(size_t count) {
    for (int i = 0; i < 500; ++i) {
      if (all().size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<Delivery> got_;
};

double tone(uint32_t frame, uint16_t) { return 0.5 * std::sin(2 * M_PI * 440 * frame / 48000.0); }

class Pump : public ::testing::Test {
 protected:
  void SetUp() override { writeWav(file, 48000, 1, 16800, tone); }  // 0.35 s

  TempDir dir;
  std::string file = dir / "short.wav";
  // Keeps what the feeder told of the opening.
  sources::Opened opened() {
    return [this](const std::optional<std::string>& failure) {
      std::lock_guard guard(openingLock);
      told.push_back(failure.value_or(""));
    };
  }
  std::vector<std::string> toldOpenings() {
    std::lock_guard guard(openingLock);
    return told;
  }

  std::shared_ptr<record::Recording> state = std::make_shared<record::Recording>();
  sources::Stopped stopped = [state = state] { return state->stopped(); };
  Deliveries deliveries;
  std::mutex openingLock;
  std::vector<std::string> told;  // "" for a file that opened
};

TEST_F(Pump, FeedsTenthsOfASecondAtTheFilesPace) {
  const auto start = std::chrono::steady_clock::now();
  sources::pump(file, stopped, false, deliveries.sink(), opened()).join();  // ends by itself at the end of the file
  const auto got = deliveries.all();
  // The last delivery is what the converter still held at the end: the file's last frames.
  ASSERT_EQ(got.size(), 5u);
  const int expected[] = {1600, 1600, 1600, 800, 0};
  size_t total = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].format, (platform::AudioFormat{16000, 1}));
    EXPECT_NEAR(double(got[i].samples.size()), expected[i], 64) << i;
    total += got[i].samples.size();
    EXPECT_GE(got[i].time, start + i * 100ms) << i;  // never ahead of the file
  }
  EXPECT_EQ(total, 5600u);  // every frame of the file, none held back
  // The tone arrives, not silence.
  float loudest = 0;
  for (float x : got[1].samples) loudest = std::max(loudest, std::fabs(x));
  EXPECT_NEAR(loudest, 0.5, 0.05);
}

TEST_F(Pump, EndlessGoesOnWithSilenceUntilStopped) {
  const auto start = std::chrono::steady_clock::now();
  auto feeder = sources::pump(file, stopped, true, deliveries.sink(), opened());
  ASSERT_TRUE(deliveries.waitFor(7));
  state->setStopped(true);
  const size_t whenStopped = deliveries.all().size();
  feeder.join();
  const auto got = deliveries.all();
  ASSERT_GE(got.size(), 7u);
  // The first silence starts with the frames the converter held at the end of the file.
  ASSERT_EQ(got[4].samples.size(), 1600u);
  EXPECT_NE(got[4].samples[0], 0.0f);
  EXPECT_EQ(std::vector<float>(got[4].samples.begin() + 64, got[4].samples.end()), std::vector<float>(1536, 0.0f));
  for (size_t i = 4; i < got.size(); ++i) {
    if (i > 4) {
      EXPECT_EQ(got[i].samples, std::vector<float>(1600, 0.0f)) << i;
    }
    EXPECT_GE(got[i].time, start + i * 100ms) << i;
  }
  // It looks after every pause: at most the delivery it was already making when told.
  EXPECT_LE(got.size(), whenStopped + 1);
}

// The first slice comes at the start it is given: a call file's feeder and a microphone file's keep
// to one clock from there.
TEST_F(Pump, StartsAtTheGivenMoment) {
  const auto start = std::chrono::steady_clock::now() + 300ms;
  sources::pump(file, stopped, false, deliveries.sink(), opened(), start).join();
  const auto got = deliveries.all();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_GE(got[i].time, start + i * 100ms) << i;
}

// A float file with samples that are not numbers or infinite: they are delivered as silence,
// before the resampler (where each would spread over its neighbours), and every other sample
// comes out bit for bit as it does from the same file with silence in their place.
TEST_F(Pump, SamplesThatAreNotFiniteAreSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> damaged(2 * 14400), clean;
  for (size_t i = 0; i < damaged.size(); ++i) damaged[i] = float(tone(uint32_t(i / 2), 0));
  for (size_t i = 0; i < damaged.size(); i += 97) damaged[i] = nan;
  for (size_t i = 5; i < damaged.size(); i += 1001) damaged[i] = i % 2 ? inf : -inf;
  damaged[3] = -nan;
  for (float x : damaged) clean.push_back(std::isfinite(x) ? x : 0.0f);
  const std::string damagedFile = dir / "damaged.wav", cleanFile = dir / "clean.wav";
  testing_support::writeFloatWav(damagedFile, 48000, 2, damaged);
  testing_support::writeFloatWav(cleanFile, 48000, 2, clean);

  Deliveries fromClean;
  sources::pump(damagedFile, stopped, false, deliveries.sink(), opened()).join();
  sources::pump(cleanFile, stopped, false, fromClean.sink(), opened()).join();
  const auto got = deliveries.all(), wanted = fromClean.all();
  ASSERT_EQ(got.size(), wanted.size());
  ASSERT_GE(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].samples.size(), wanted[i].samples.size()) << i;
    EXPECT_EQ(std::memcmp(got[i].samples.data(), wanted[i].samples.data(), got[i].samples.size() * sizeof(float)), 0)
        << "delivery " << i;
  }
}

TEST_F(Pump, DeliversNothingOnceStopped) {
  state->setStopped(true);
  sources::pump(file, stopped, true, deliveries.sink(), opened()).join();
  EXPECT_TRUE(deliveries.all().empty());
}

TEST_F(Pump, NeverLooksAtPause) {
  state->setPaused(true);
  sources::pump(file, stopped, false, deliveries.sink(), opened()).join();
  EXPECT_EQ(deliveries.all().size(), 5u);
}

TEST_F(Pump, MixesStereoDown) {
  const std::string stereo = dir / "stereo.wav";
  writeWav(stereo, 44100, 2, 8820, [](uint32_t, uint16_t channel) { return channel == 0 ? 0.0 : 0.5; });
  sources::pump(stereo, stopped, false, deliveries.sink(), opened()).join();
  const auto got = deliveries.all();
  ASSERT_EQ(got.size(), 3u);  // 4410-frame slices, and what the converter held at the end
  EXPECT_EQ(got[0].format.channelCount, 1u);
  EXPECT_NEAR(double(got[0].samples.size()), 1600, 64);
  // The second channel is in the mono sound, not dropped.
  EXPECT_GT(got[1].samples[got[1].samples.size() / 2], 0.2f);
}

TEST_F(Pump, AnUnreadableFileIsToldAndNothingIsDelivered) {
  const std::string text = dir / "not-sound.wav";
  std::FILE* f = std::fopen(text.c_str(), "w");
  std::fputs("no sound here\n", f);
  std::fclose(f);
  for (const std::string& path : {text, dir / "missing.wav"}) {
    told.clear();
    sources::pump(path, stopped, true, deliveries.sink(), opened()).join();
    EXPECT_EQ(toldOpenings(), std::vector<std::string>{"This sound file can't be read."}) << path;
  }
  EXPECT_TRUE(deliveries.all().empty());
}

// Opening a FIFO waits for its writer: on the feeding thread, never the caller's.
TEST_F(Pump, AFifoIsOpenedOnTheFeedingThread) {
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto feeder = sources::pump(fifo, stopped, false, deliveries.sink(), opened());
  EXPECT_TRUE(toldOpenings().empty());  // no writer yet
  // The file, and the end of its stream once written, make the feeder's whole file.
  writeWav(fifo, 48000, 1, 16800, tone);
  feeder.join();
  EXPECT_EQ(toldOpenings(), std::vector<std::string>{""});
  size_t total = 0;
  for (const auto& delivery : deliveries.all()) total += delivery.samples.size();
  EXPECT_EQ(total, 5600u);
}

}  // namespace
