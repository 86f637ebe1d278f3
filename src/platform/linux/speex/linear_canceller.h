#pragma once
// Speex's linear echo filter (multidelay block frequency domain) on its own: an adaptive filter
// from the reference to its echo, whose learning slows down by itself while the near end talks,
// so that under the user's voice it takes out the echo and leaves the voice. The reference comes
// already delayed to where its echo starts; the filter covers the room's tail after that. Speex
// also takes the lowest end off the microphone (a notch at 0 Hz, some 50 Hz wide at 16 kHz), which
// speech doesn't miss; put back, the output kept more of the echo (a made-up room's echo 4 dB down,
// against 19 dB in Speex's own output).

#include <cstdint>
#include <memory>
#include <vector>

struct SpeexEchoState_;

namespace speex_audio {

struct EchoStateDeleter {
  void operator()(SpeexEchoState_* state) const;
};
using EchoStateHandle = std::unique_ptr<SpeexEchoState_, EchoStateDeleter>;

// A sample as Speex takes it: 16-bit, rounded, clipped.
int16_t toPcm(float x);

// The notch Speex puts on the microphone before its filter, the same in floating point: what the
// filter's output is to be set beside when only its echo path is to count.
class LowEndNotch {
 public:
  explicit LowEndNotch(int sampleRate);
  void process(const float* in, float* out, uint32_t n);
  void reset() { memory_[0] = memory_[1] = 0; }

 private:
  double radius_, memory_[2] = {0, 0};
};

class LinearCanceller {
 public:
  // 10 ms frames; the filter is `tailMs` long. Throws platform::AudioError when it can't be made.
  LinearCanceller(int sampleRate, uint32_t tailMs);

  uint32_t frameLength() const { return frame_; }
  // One frame: the echo of `reference` taken out of `capture`, into `out`.
  void process(const float* reference, const float* capture, float* out);
  // Forgets what the filter learnt (its echo path moved).
  void reset();
  // For Speex's residual echo suppression, which reads the filter's state.
  SpeexEchoState_* state() const { return echo_.get(); }

 private:
  uint32_t frame_;
  EchoStateHandle echo_;
  std::vector<int16_t> near_, far_, out_;
};

}  // namespace speex_audio
