#include "speech/buffer_conversion.h"

#include <gtest/gtest.h>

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
      ConverterInputStatus status = ConverterInputStatus::endOfStream;
      const PCMBuffer* given = input(4096, status);
      answers.push_back({given, status});
    }
    if (fails) {
      error = "broken";
      return ConverterOutputStatus::error;
    }
    output.setFrameLength(produce);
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
  EXPECT_EQ(out->format(), (AudioFormat{16000, 1}));
  ASSERT_EQ(converter.answers.size(), 3u);
  EXPECT_EQ(converter.answers[0].first, in.get());
  EXPECT_EQ(converter.answers[0].second, ConverterInputStatus::haveData);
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
  empty.produce = 0;
  EXPECT_EQ(speech::convert(*buffer(16000, 0), empty), nullptr);

  ScriptedConverter badRatio({0.0 + 1e-300, 1}, {1e300, 1});
  EXPECT_EQ(speech::convert(*buffer(1e-300, 4096), badRatio), nullptr);
}

}  // namespace
