#include "platform/linux/webrtc/near_end.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace webrtc_audio {

namespace {

// The bands of a voice's words; below, room noise and hum, above, little of either voice.
constexpr double kLowHz = 300, kHighHz = 4000;
// A band's output is the user's where it exceeds the echo's estimate in it: an echo the filter
// has learnt leaves 10 dB and more less than its estimate in each band, a filter still learning
// (at the call's start, or after the echo's path moved) about as much as its estimate.
constexpr double kOverEstimate = 1.0;
// The user talks where such bands hold a tenth of the frame's sound, and that is above -55 dBFS.
constexpr double kShare = 0.1, kFloor = 3e-6;

// In place, the length a power of two.
void transform(std::vector<std::complex<float>>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const std::complex<float> step = std::polar(1.0f, float(-2 * std::numbers::pi / double(length)));
    for (size_t at = 0; at < n; at += length) {
      std::complex<float> w = 1;
      for (size_t k = 0; k < length / 2; ++k, w *= step) {
        const std::complex<float> a = x[at + k], b = x[at + k + length / 2] * w;
        x[at + k] = a + b;
        x[at + k + length / 2] = a - b;
      }
    }
  }
}

}  // namespace

NearEndDetector::NearEndDetector(int sampleRate) : frame_(uint32_t(sampleRate / 100)), size_(1) {
  // A frame and half another: the window's ends, where it fades, overlap the frames around.
  while (size_ < frame_ * 3 / 2) size_ <<= 1;
  const double binHz = double(sampleRate) / size_;
  lowBin_ = uint32_t(std::ceil(kLowHz / binHz));
  highBin_ = std::min(size_ / 2, uint32_t(kHighHz / binHz));
  window_.resize(size_);
  for (uint32_t i = 0; i < size_; ++i)
    window_[i] = float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 0.5) / size_));
  microphone_.assign(size_, 0.0f);
  output_.assign(size_, 0.0f);
  spectrumIn_.resize(size_);
  spectrumOut_.resize(size_);
  module_.assign(size_, 0.0f);
  spectrumModule_.resize(size_);
}

bool NearEndDetector::process(const float* microphone, const float* linearOut, const float* moduleOut,
                              double moduleWeight) {
  std::copy(microphone_.begin() + frame_, microphone_.end(), microphone_.begin());
  std::copy(output_.begin() + frame_, output_.end(), output_.begin());
  std::copy(module_.begin() + frame_, module_.end(), module_.begin());
  std::copy_n(microphone, frame_, microphone_.end() - frame_);
  std::copy_n(linearOut, frame_, output_.end() - frame_);
  std::copy_n(moduleOut, frame_, module_.end() - frame_);
  double power = 0;
  for (uint32_t i = 0; i < size_; ++i) {
    spectrumIn_[i] = microphone_[i] * window_[i];
    spectrumOut_[i] = output_[i] * window_[i];
    spectrumModule_[i] = module_[i] * window_[i];
    power += double(window_[i]) * window_[i];
  }
  transform(spectrumIn_);
  transform(spectrumOut_);
  transform(spectrumModule_);
  double heard = 0, unexplained = 0;
  for (uint32_t k = lowBin_; k <= highBin_; ++k) {
    const double out = std::min(double(std::norm(spectrumOut_[k])), moduleWeight * std::norm(spectrumModule_[k])),
                 echo = std::norm(spectrumIn_[k] - spectrumOut_[k]);
    heard += std::norm(spectrumIn_[k]);
    unexplained += std::max(0.0, out - kOverEstimate * echo);
  }
  // As a frame's mean square: both halves of the spectrum, over the window's own power.
  const double scale = 2 / (double(size_) * power);
  return unexplained * scale > kFloor && unexplained > kShare * heard;
}

}  // namespace webrtc_audio
