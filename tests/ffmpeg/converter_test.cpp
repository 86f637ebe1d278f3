// The libswresample converter: the input-block contract, streams without seams or loss, channel mapping.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "support.h"

namespace {

using namespace ffmpeg_test;
using platform::AudioConverter;
using platform::AudioFormat;
using platform::ConverterInputStatus;
using platform::ConverterOutputStatus;
using platform::PCMBuffer;

// Real speech at 48 kHz mono, read through the backend's own reader.
const std::vector<float>& speech48k() {
  static const std::vector<float> samples = [] {
    const auto file = fixture("speech48k.wav", "-i '" + speech().string() + "' -ar 48000 -c:a pcm_f32le");
    return readAll(file, 4096).channels[0];
  }();
  return samples;
}

// One call the way a buffer's caller makes it: the buffer on the first request, then nothing now.
struct OneBuffer {
  const PCMBuffer* buffer;
  int requests = 0;
  const PCMBuffer* operator()(uint32_t, ConverterInputStatus& status) {
    ++requests;
    status = requests == 1 ? ConverterInputStatus::haveData : ConverterInputStatus::noDataNow;
    return requests == 1 ? buffer : nullptr;
  }
};

const PCMBuffer* nothingNow(uint32_t, ConverterInputStatus& status) {
  status = ConverterInputStatus::noDataNow;
  return nullptr;
}

const PCMBuffer* endOfStream(uint32_t, ConverterInputStatus& status) {
  status = ConverterInputStatus::endOfStream;
  return nullptr;
}

void append(std::vector<float>& to, const PCMBuffer& buffer, uint32_t channel = 0) {
  to.insert(to.end(), buffer.floatChannelData(channel), buffer.floatChannelData(channel) + buffer.frameLength());
}

// Converts `samples` as a stream of `block`-frame buffers into outputs of `capacity` frames; every
// call either fills its output or reports that the input ran dry.
std::vector<float> convertStream(AudioConverter& converter, const std::vector<float>& samples, uint32_t block,
                                 uint32_t capacity, bool finish) {
  std::vector<float> out;
  auto output = PCMBuffer::make(converter.outputFormat(), capacity);
  std::string error;
  for (size_t offset = 0; offset < samples.size(); offset += block) {
    const auto frames = uint32_t(std::min<size_t>(block, samples.size() - offset));
    const auto input = bufferOf(converter.inputFormat(), samples, offset, frames);
    OneBuffer once{input.get()};
    auto status = converter.convert(*output, error, std::ref(once));
    append(out, *output);
    while (status == ConverterOutputStatus::haveData) {
      EXPECT_EQ(output->frameLength(), capacity);
      status = converter.convert(*output, error, nothingNow);
      append(out, *output);
    }
    EXPECT_EQ(status, ConverterOutputStatus::inputRanDry) << error;
  }
  if (finish) {
    for (auto status = ConverterOutputStatus::haveData; status == ConverterOutputStatus::haveData;) {
      status = converter.convert(*output, error, endOfStream);
      append(out, *output);
    }
  }
  return out;
}

TEST(Converter, CallAsksTwiceGetsTheBufferOnceThenNothingNow) {
  auto converter = platform::makeConverter({48000, 1}, {16000, 1});
  ASSERT_TRUE(converter);
  const auto input = bufferOf({48000, 1}, speech48k(), 0, 4096);
  auto output = PCMBuffer::make({16000, 1}, 4096 / 3 + 64);
  ASSERT_EQ(output->frameCapacity(), 1429u);
  OneBuffer once{input.get()};
  std::string error;
  EXPECT_EQ(converter->convert(*output, error, std::ref(once)), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(once.requests, 2);
  // Never drained without the end of the stream: the filter keeps its last input for what follows.
  EXPECT_GT(output->frameLength(), 1300u);
  EXPECT_LT(output->frameLength(), 1365u);
  // The end of the stream drains it: all 4096 input frames come out as a third as many.
  const uint32_t first = output->frameLength();
  EXPECT_EQ(converter->convert(*output, error, endOfStream), ConverterOutputStatus::endOfStream);
  EXPECT_NEAR(double(first + output->frameLength()), 4096.0 / 3, 1.0);
}

// 4096-frame buffers at 48 kHz come out as about 1365 frames each at 16 kHz, losing nothing over a
// stream; the output buffer's size doesn't change the stream at all.
TEST(Converter, StreamLosesNothingWhateverTheOutputSize) {
  const std::vector<float>& samples = speech48k();
  auto roomy = platform::makeConverter({48000, 1}, {16000, 1});
  const auto perCall = convertStream(*roomy, samples, 4096, 1429, false);
  EXPECT_NEAR(double(perCall.size()), double(samples.size()) / 3, 32.0);  // the filter's delay at most
  EXPECT_LT(double(perCall.size()), double(samples.size()) / 3);

  auto tight = platform::makeConverter({48000, 1}, {16000, 1});
  const auto smallOutputs = convertStream(*tight, samples, 4096, 100, false);
  EXPECT_EQ(smallOutputs, perCall);

  auto whole = platform::makeConverter({48000, 1}, {16000, 1});
  const auto drained = convertStream(*whole, samples, uint32_t(samples.size()), 1 << 20, true);
  EXPECT_NEAR(double(drained.size()), double(samples.size()) / 3, 1.0);
  // No seams: the buffer-by-buffer stream is the one-piece conversion, sample for sample.
  ASSERT_LE(perCall.size(), drained.size());
  float worst = 0;
  for (size_t i = 0; i < perCall.size(); ++i) worst = std::max(worst, std::abs(perCall[i] - drained[i]));
  EXPECT_LE(worst, 1e-6f);
}

TEST(Converter, EqualFormatsPassThroughExactly) {
  const AudioFormat stereo{44100, 2};
  auto converter = platform::makeConverter(stereo, stereo);
  ASSERT_TRUE(converter);
  auto input = PCMBuffer::make(stereo, 4096);
  for (uint32_t i = 0; i < 4096; ++i) {
    input->floatChannelData(0)[i] = speech48k()[i];
    input->floatChannelData(1)[i] = -speech48k()[i + 5000];
  }
  input->setFrameLength(4096);
  auto output = PCMBuffer::make(stereo, 4096 + 64);
  OneBuffer once{input.get()};
  std::string error;
  EXPECT_EQ(converter->convert(*output, error, std::ref(once)), ConverterOutputStatus::inputRanDry);
  ASSERT_EQ(output->frameLength(), 4096u);
  for (uint32_t c = 0; c < 2; ++c)
    EXPECT_TRUE(std::equal(input->floatChannelData(c), input->floatChannelData(c) + 4096, output->floatChannelData(c)));
}

struct ChannelCase {
  const char* name;
  uint32_t inputChannels;
  uint32_t outputChannels;
  bool downmix;
  bool sameInEveryChannel;  // else channel c carries the speech scaled by (c + 1)
  double expectedScale;     // every output channel is the mono speech times this
};

class ConverterChannels : public testing::TestWithParam<ChannelCase> {};

TEST_P(ConverterChannels, MapOrMixAsAsked) {
  const ChannelCase& mapping = GetParam();
  const AudioFormat from{48000, mapping.inputChannels};
  const AudioFormat to{16000, mapping.outputChannels};
  const std::vector<float> mono(speech48k().begin(), speech48k().begin() + 48000);

  auto reference = platform::makeConverter({48000, 1}, {16000, 1});
  const auto expected = convertStream(*reference, mono, 4800, 2000, true);

  auto input = PCMBuffer::make(from, uint32_t(mono.size()));
  for (uint32_t c = 0; c < from.channelCount; ++c)
    for (size_t i = 0; i < mono.size(); ++i)
      input->floatChannelData(c)[i] = mono[i] * (mapping.sameInEveryChannel ? 1.0f : float(c + 1));
  input->setFrameLength(uint32_t(mono.size()));

  auto converter = platform::makeConverter(from, to);
  ASSERT_TRUE(converter);
  converter->setDownmix(mapping.downmix);
  auto whole = PCMBuffer::make(to, 20000);
  auto tail = PCMBuffer::make(to, 20000);
  OneBuffer once{input.get()};
  std::string error;
  EXPECT_EQ(converter->convert(*whole, error, std::ref(once)), ConverterOutputStatus::inputRanDry);
  EXPECT_EQ(converter->convert(*tail, error, endOfStream), ConverterOutputStatus::endOfStream);
  for (uint32_t c = 0; c < to.channelCount; ++c) {
    std::vector<float> channel(whole->floatChannelData(c), whole->floatChannelData(c) + whole->frameLength());
    append(channel, *tail, c);
    ASSERT_EQ(channel.size(), expected.size());
    float worst = 0;
    for (size_t i = 0; i < expected.size(); ++i)
      worst = std::max(worst, std::abs(channel[i] - float(mapping.expectedScale) * expected[i]));
    EXPECT_LE(worst, 1e-5f) << "channel " << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Mappings, ConverterChannels,
                         testing::Values(
                             // A stereo file with the same sound in both channels keeps its level when mixed down.
                             ChannelCase{"stereoSameDownmixed", 2, 1, true, true, 1.0},
                             // Different channels are averaged with equal weights: (1 + 2) / 2.
                             ChannelCase{"stereoDownmixedAverages", 2, 1, true, false, 1.5},
                             ChannelCase{"sixChannelsDownmixedAverage", 6, 1, true, false, 3.5},
                             // Without downmix the first channel is kept.
                             ChannelCase{"stereoKeepsFirst", 2, 1, false, false, 1.0},
                             // Mono to more channels duplicates it.
                             ChannelCase{"monoToStereoDuplicates", 1, 2, false, true, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Converter, RefusesFormatsWithoutSound) {
  const AudioFormat good{16000, 1};
  for (const AudioFormat bad : {AudioFormat{0, 1}, AudioFormat{-8000, 1}, AudioFormat{16000, 0}, AudioFormat{NAN, 2}}) {
    EXPECT_FALSE(platform::makeConverter(bad, good)) << bad.sampleRate << " Hz, " << bad.channelCount;
    EXPECT_FALSE(platform::makeConverter(good, bad)) << bad.sampleRate << " Hz, " << bad.channelCount;
  }
}

TEST(Converter, BuffersOfAnotherFormatAreAnError) {
  auto converter = platform::makeConverter({48000, 2}, {16000, 1});
  auto mono48k = bufferOf({48000, 1}, speech48k(), 0, 480);
  auto output = PCMBuffer::make({16000, 1}, 1000);
  OneBuffer once{mono48k.get()};
  std::string error;
  EXPECT_EQ(converter->convert(*output, error, std::ref(once)), ConverterOutputStatus::error);
  EXPECT_FALSE(error.empty());
  auto wrongOutput = PCMBuffer::make({16000, 2}, 1000);
  error.clear();
  EXPECT_EQ(converter->convert(*wrongOutput, error, nothingNow), ConverterOutputStatus::error);
  EXPECT_FALSE(error.empty());
}

}  // namespace
