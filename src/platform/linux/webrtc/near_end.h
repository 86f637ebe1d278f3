#pragma once
// Whether the user talks over the echo, frame by frame, from what a linear echo filter made of the
// microphone: its output (the user's voice and what it left of the echo) beside its estimate of
// the echo (the microphone less that output), band by band. Where the user talks, the output
// holds bands the echo's estimate doesn't explain; where only the echo plays, the output is the
// filter's misadjustment, well under the estimate in every band that carries sound. Two voices
// seldom fill the same bands, so a user as loud as the echo, or quieter, still shows. The echo
// module's output, whose own filter learns faster, vouches for the bands too.

#include <complex>
#include <cstdint>
#include <vector>

namespace webrtc_audio {

class NearEndDetector {
 public:
  // 10 ms frames at this rate (8000 to 48000 Hz).
  explicit NearEndDetector(int sampleRate);

  // One frame of the microphone as the linear filter heard it, of that filter's output and of the
  // echo module's, lined up: whether a voice the echo doesn't explain is in it. A band's voice
  // counts up to `moduleWeight` times what the module's output holds in it: where the linear
  // filter hasn't learnt the echo yet, or can't follow it (two clocks drifting apart), the
  // module's faster filter has, and leaves little. Its suppressor takes some of the user's voice
  // over the echo too: on the echo bench the user's frames over the far end were told 0.77 to 0.80
  // of the time from the linear filter alone (weight without end), 0.62 to 0.77 with weight 4 and
  // 0.48 to 0.55 with weight 1 (as the module's output beside the microphone told them before);
  // frames of the far end alone told as the user's, 0.5 to 4 % (53 % with drift), 0 to 5 % and
  // under 1 %.
  bool process(const float* microphone, const float* linearOut, const float* moduleOut, double moduleWeight);

 private:
  uint32_t frame_, size_;  // samples in a frame, and in the transform
  uint32_t lowBin_, highBin_;
  std::vector<float> window_;
  // The last `size_` samples of each side, oldest first.
  std::vector<float> microphone_, output_, module_;
  std::vector<std::complex<float>> spectrumIn_, spectrumOut_, spectrumModule_;
};

}  // namespace webrtc_audio
