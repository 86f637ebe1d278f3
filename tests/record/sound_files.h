#pragma once
// Test helpers: small WAV files written on the spot, and buffers in the work format.

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "support/wav.h"

namespace record_test {

// 16-bit PCM WAV; `sample(frame, channel)` gives values in [-1, 1].
inline void writeWav(const std::string& path, uint32_t rate, uint16_t channels, uint32_t frames,
                     const std::function<double(uint32_t, uint16_t)>& sample) {
  std::vector<int16_t> data;
  data.reserve(size_t(frames) * channels);
  for (uint32_t i = 0; i < frames; ++i)
    for (uint16_t c = 0; c < channels; ++c)
      data.push_back(int16_t(std::lround(std::fmax(-1.0, std::fmin(sample(i, c), 1.0)) * 32767)));
  testing_support::writeWav(path, rate, channels, data);
}

// A mono 16 kHz buffer of the given samples (with room for some, even when given none).
inline std::unique_ptr<platform::PCMBuffer> workBuffer(const std::vector<float>& samples) {
  auto buffer = platform::PCMBuffer::make({16000, 1}, std::max<uint32_t>(uint32_t(samples.size()), 16));
  buffer->setFrameLength(uint32_t(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->floatChannelData(0));
  return buffer;
}

inline std::vector<float> channel0(const platform::PCMBuffer& buffer) {
  const float* p = buffer.floatChannelData(0);
  return std::vector<float>(p, p + buffer.frameLength());
}

// A speech file as a float WAV whose samples are damaged as a broken float file's are: every 97th
// not a number, every 1001st infinite, and a quarter of a second of nothing but not a number.
inline void writeDamaged(const std::string& from, const std::string& to) {
  const auto sound = testing_support::readWav(from);
  std::vector<float> samples = sound.channels[0];
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < samples.size(); i += 97) samples[i] = nan;
  for (size_t i = 13; i < samples.size(); i += 1001) samples[i] = i % 2 ? inf : -inf;
  for (size_t i = sound.rate; i < samples.size() && i < sound.rate * 5 / 4; ++i) samples[i] = -nan;
  testing_support::writeFloatWav(to, sound.rate, 1, samples);
}

// A temporary directory, removed with what is in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-record-XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace record_test
