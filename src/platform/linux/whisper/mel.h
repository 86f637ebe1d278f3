#pragma once

#include "fftw_handles.h"

#include <cmath>
#include <span>
#include <vector>

namespace whisper {

constexpr int kSampleRate = 16000;
constexpr int kHop = 160;               // samples per mel frame (10 ms)
constexpr int kWindowSamples = 480000;  // 30 s
constexpr int kWindowFrames = 3000;

// NaN and ±inf samples (a damaged float file) become silence: one would poison every sum it
// enters, the voice detector's running levels and the encoder's, for the rest of its window.
inline void silenceNonFinite(std::span<float> samples) {
  for (float& s : samples)
    if (!std::isfinite(s)) s = 0.0f;
}

// The log-mel front end Whisper was trained on: periodic Hann window of 400, hop 160,
// centred frames with reflect padding, power spectrum, Slaney mel filters 0–8000 Hz,
// log10 clamped to 8 below its maximum, then (x + 4) / 4.
class LogMel {
 public:
  explicit LogMel(int melBins);

  // Fills out[melBins × frames] (mel-major) from audio, which is cut or padded with silence
  // to frames × 160 samples.
  void compute(std::span<const float> audio, int frames, std::span<float> out);

 private:
  int melBins_;
  std::vector<float> window_;
  std::vector<float> filters_;  // the Slaney bank, [melBins × 201]
  std::vector<float> signal_;   // the padded input
  std::vector<float> power_;    // [frames × 201]
  fftw::Buffer<float> frame_;
  fftw::Buffer<fftwf_complex> spectrum_;
  fftw::Plan plan_;
};

}  // namespace whisper
