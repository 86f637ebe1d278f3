/*
 * Tests speech::convert against a scripted converter, and platform::withFiniteSamples against
 * samples chosen for their bit patterns. The scripted converter plays the far side of the call: it
 * notes the output's capacity, asks for input a set number of times, then fails or reports a set
 * number of frames. Tests set its public fields before the call and read back what it recorded
 * afterwards. The sample tests check the contents and also which buffer comes back, the given one
 * or a copy.
 */
#include "speech/buffer_conversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>

using platform::AudioFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PCMBuffer;

namespace {

// A converter that records how it was asked and produces what it is told to.
class ScriptedConverter : public platform::AudioConverter {
 public:
  ScriptedConverter(AudioFormat in, AudioFormat out) : in_(in), out_(out) {}
  const AudioFormat& inputFormat() const override { return in_; }
  const AudioFormat& outputFormat() const override { return out_; }
  void setDownmix(bool) override {}
  ConverterOutputStatus convert(PCMBuffer& output, std::string& error, const InputBlock& input) override {
    capacity = output.frameCapacity();
    for (int i = 0; i < requests; ++i) {
      // Starts as a status that no test expects, so an input block that forgets to set it shows up
      // in `answers`.
      ConverterInputStatus status = ConverterInputStatus::endOfStream;
      const PCMBuffer* given = input(4096, status);
      answers.push_back({given, status});
    }
    if (fails) {
      error = "broken";
      return ConverterOutputStatus::error;
    }
    output.setFrameLength(produce);
    // Success is reported as input run dry, not as an error, and convert must still return the
    // buffer.
    return ConverterOutputStatus::inputRanDry;
  }

  int requests = 1;
  bool fails = false;
  uint32_t produce = 10;
  uint32_t capacity = 0;
  std::vector<std::pair<const PCMBuffer*, ConverterInputStatus>> answers;

 private:
  AudioFormat in_, out_;
};

std::unique_ptr<PCMBuffer> buffer(double rate, uint32_t frames) {
  auto b = PCMBuffer::make({rate, 1}, frames);
  b->setFrameLength(frames);
  return b;
}

TEST(Convert, OutputCapacityFollowsTheRatesPlus64) {
  struct Case {
    double from, to;
    uint32_t frames, capacity;
  };
  // The capacity is frames * to / from + 64 with the fraction dropped: 4096 * 16000 / 48000 is
  // 1365.33, which gives 1429, and 4410 frames from 44100 to 16000 give 1600 + 64 = 1664. An empty
  // input still gets the 64.
  for (const auto& c : {Case{48000, 16000, 4096, 1429}, Case{16000, 16000, 4096, 4160}, Case{16000, 48000, 4096, 12352},
                        Case{44100, 16000, 4410, 1664}, Case{16000, 16000, 0, 64}}) {
    ScriptedConverter converter({c.from, 1}, {c.to, 1});
    const auto in = buffer(c.from, c.frames);
    ASSERT_NE(speech::convert(*in, converter), nullptr);
    EXPECT_EQ(converter.capacity, c.capacity) << c.from << " → " << c.to << ", " << c.frames;
  }
}

TEST(Convert, TheBufferIsHandedOverOnceThenNoDataNow) {
  ScriptedConverter converter({48000, 2}, {16000, 1});
  converter.requests = 3;
  auto in = PCMBuffer::make({48000, 2}, 480);
  in->setFrameLength(480);
  const auto out = speech::convert(*in, converter);
  ASSERT_NE(out, nullptr);
  // Input is stereo at 48000 and output mono at 16000, so a result made in the input's format
  // would fail here.
  EXPECT_EQ(out->format(), (AudioFormat{16000, 1}));
  ASSERT_EQ(converter.answers.size(), 3u);
  EXPECT_EQ(converter.answers[0].first, in.get());
  EXPECT_EQ(converter.answers[0].second, ConverterInputStatus::haveData);
  // Further requests must get no buffer and noDataNow; endOfStream would be a different answer,
  // and handing over the buffer again would repeat its sound.
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(converter.answers[i].first, nullptr);
    EXPECT_EQ(converter.answers[i].second, ConverterInputStatus::noDataNow);
  }
}

TEST(Convert, NothingComesOutOfAFailureOrAnEmptyResult) {
  ScriptedConverter failing({16000, 1}, {16000, 1});
  failing.fails = true;
  EXPECT_EQ(speech::convert(*buffer(16000, 100), failing), nullptr);

  ScriptedConverter empty({16000, 1}, {16000, 1});
  // The converter reports no error here, yet a result of zero frames must come back as null too.
  empty.produce = 0;
  EXPECT_EQ(speech::convert(*buffer(16000, 0), empty), nullptr);

  // The ratio 1e300 / 1e-300 is beyond the largest double (about 1.8e308) and becomes infinity,
  // from which no capacity can be made; null is expected.
  ScriptedConverter badRatio({0.0 + 1e-300, 1}, {1e300, 1});
  EXPECT_EQ(speech::convert(*buffer(1e-300, 4096), badRatio), nullptr);
}

}  // namespace

namespace {

// Samples are compared as bits because a NaN is unequal even to itself, and -0.0 == 0.0 would hide
// a lost sign.
uint32_t bitsOf(float x) {
  uint32_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

// Every kind of sample that is not finite becomes +0.0; every finite one, the odd ones included,
// keeps its bits, in every channel.
TEST(FiniteSamples, OnlyWhatIsNotFiniteBecomesSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    float sample;
    bool finite;
  };
  const std::vector<Case> cases{
      {"quiet NaN", nan, false},
      {"negative NaN", -nan, false},
      {"signalling NaN", std::numeric_limits<float>::signaling_NaN(), false},
      {"NaN with a payload", std::bit_cast<float>(0x7fc12345u), false},
      {"infinity", inf, false},
      {"minus infinity", -inf, false},
      {"zero", 0.0f, true},
      {"minus zero", -0.0f, true},
      {"smallest subnormal", std::numeric_limits<float>::denorm_min(), true},
      {"negative subnormal", -1e-40f, true},
      {"largest", std::numeric_limits<float>::max(), true},
      {"most negative", std::numeric_limits<float>::lowest(), true},
      {"above full scale", 4.5f, true},
      {"ordinary", -0.123456789f, true},
  };
  auto buffer = PCMBuffer::make({48000, 2}, 64);
  buffer->setFrameLength(uint32_t(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    buffer->floatChannelData(0)[i] = cases[i].sample;
    // The second channel holds the cases in reverse, so with 14 cases the first one sits in frame
    // 0 of one channel and frame 13 of the other. A conversion that looked at one channel, or
    // applied its findings to the whole frame, would fail.
    buffer->floatChannelData(1)[cases.size() - 1 - i] = cases[i].sample;
  }
  std::unique_ptr<PCMBuffer> copy;
  const PCMBuffer* finite = platform::withFiniteSamples(*buffer, copy);
  ASSERT_NE(finite, nullptr);
  // The result points into `copy`, which owns it, so it is valid only while `copy` lives.
  EXPECT_EQ(finite, copy.get());
  EXPECT_EQ(finite->format(), buffer->format());
  ASSERT_EQ(finite->frameLength(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint32_t wanted = cases[i].finite ? bitsOf(cases[i].sample) : bitsOf(0.0f);
    EXPECT_EQ(bitsOf(finite->floatChannelData(0)[i]), wanted) << cases[i].name;
    EXPECT_EQ(bitsOf(finite->floatChannelData(1)[cases.size() - 1 - i]), wanted) << cases[i].name;
  }
}

// Sound that is all finite is not copied: the buffer itself goes on.
TEST(FiniteSamples, FiniteSoundIsTheBufferItself) {
  auto buffer = PCMBuffer::make({16000, 1}, 1600);
  buffer->setFrameLength(1600);
  for (uint32_t i = 0; i < 1600; ++i) buffer->floatChannelData(0)[i] = float(i) / 1600.0f - 0.5f;
  // What lies past the frame length is not sound.
  auto longer = PCMBuffer::make({16000, 1}, 1600);
  // The NaN sits at index 1000 and the length is then set to 1000, so the last frame that counts
  // is 999. A scan over the capacity would find it and make a copy.
  longer->floatChannelData(0)[1000] = std::numeric_limits<float>::quiet_NaN();
  longer->setFrameLength(1000);
  for (PCMBuffer* b : {buffer.get(), longer.get()}) {
    std::unique_ptr<PCMBuffer> copy;
    EXPECT_EQ(platform::withFiniteSamples(*b, copy), b);
    // An untouched `copy` shows that nothing was allocated for the caller, beyond the same pointer
    // coming back.
    EXPECT_EQ(copy, nullptr);
  }
}

}  // namespace
