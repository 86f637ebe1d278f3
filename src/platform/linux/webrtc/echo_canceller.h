#pragma once
// WebRTC's echo canceller (the one PulseAudio's and PipeWire's echo-cancel modules use) in its
// extended-filter mode. The delay between the far end and its echo is unknown in advance and
// drifts: an envelope correlation of ours finds it and hands it to the module, whose own search
// found long delays too slowly; over the call's first second, a delay the envelopes find only
// likely is proven on the sound by a linear filter. Where no echo is found the microphone passes as
// it is; where the user talks over the call (told band by band), Speex's linear filter takes the
// echo from under the voice instead, since the module's suppressor would take the voice apart.

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "platform/echo.h"
#include "platform/echo_delay.h"
#include "platform/linux/speex/linear_canceller.h"
#include "platform/linux/webrtc/near_end.h"

namespace webrtc {
class AudioProcessing;
}

namespace webrtc_audio {

struct AudioProcessingDeleter {
  void operator()(webrtc::AudioProcessing* processing) const;
};
using AudioProcessingHandle = std::unique_ptr<webrtc::AudioProcessing, AudioProcessingDeleter>;

// The defaults are the tool's; the others are the echo bench's peers.
struct Options {
  // The module's own delay search; off, our envelope correlation's delay is its hint.
  bool delayAgnostic = false;
  // The microphone as it is (as late as the output) while no echo is found, and while the user
  // talks.
  bool passUntilFound = true;
  bool passWhileTheUserTalks = true;
  // While the user talks, the linear filter's output rather than the microphone as heard.
  bool linearWhileTheUserTalks = true;
  // Where the hint moves, the last second of both sides is run through the module again at the
  // new hint, so that its filter learns the echo from what has been heard already.
  bool relearn = true;
  // Whether the user talks: told by the linear filter's output beside its echo estimate, band by
  // band, rather than by how much of the microphone's energy the module's output keeps.
  bool detectNearEnd = true;
  // Where the echo plays and the user doesn't talk, what the module leaves of it is taken further
  // down (off: see kResidualGain).
  bool suppressResidual = false;
};

class EchoCanceller final : public platform::EchoCanceller {
 public:
  // Rates the module takes: 8000, 16000, 32000, 48000. Throws platform::AudioError when it can't
  // be set up.
  explicit EchoCanceller(int sampleRate, Options options = {});

  uint32_t frameLength() const override { return frame_; }
  void process(const float* reference, float* capture) override;
  Verdict verdict() const override { return verdict_; }

 private:
  Options options_;
  int rate_;
  uint32_t frame_;  // 10 ms
  AudioProcessingHandle processing_;
  std::vector<float> reverseOut_;  // the far end as the module hands it back, unused
  platform::EchoDelay delay_;
  int hint_ = 0;  // frames
  uint64_t frames_ = 0, talkUntil_ = 0;
  uint32_t nearFrames_ = 0;  // frames in a row in which the near-end detector found a voice
  uint64_t learntFrom_ = 0;  // the frame from which the linear filter learns the echo where it is now
  // How far down the linear filter held the echo alone: this second's sums so far (the
  // microphone, the filter's output) over `linearCounted_` frames, and the last seconds' ratios.
  double linearHeard_ = 0, linearMissed_ = 0;
  uint64_t linearCounted_ = 0;
  std::array<double, 20> linearBest_{};
  speex_audio::LinearCanceller linear_;
  // A likely delay's proof: a linear filter of its own, and the microphone as Speex's notch leaves it.
  speex_audio::LinearCanceller proof_;
  speex_audio::LowEndNotch notch_;
  std::vector<float> notched_;
  // The microphone's last samples and the linear filter's, to give them out as late as the module's.
  std::vector<float> raw_, linearOut_;
  // The user's voice over the echo, told on the microphone and the linear filter's output as late
  // as the module's (the microphone through Speex's notch, as the filter's output is).
  NearEndDetector nearEnd_;
  speex_audio::LowEndNotch lateNotch_;
  std::vector<float> lateNotched_;
  // The last frames of both sides as heard, frame n at n modulo their length: the reference's
  // reach the linear filter's delay further back.
  std::vector<float> pastReference_, pastCapture_, scratch_, silence_;
  uint32_t pastFrames_ = 0;
  std::optional<uint64_t> referenceSounded_;  // the last frame whose reference had sound
  bool linearRuns_ = false;
  float residualGain_ = 1;  // at the end of the last frame
  // The call's start: its first frame of sound, frames of it since, and whether the echo, or that
  // there is none, was told.
  std::optional<uint64_t> firstSound_;
  uint64_t soundFrames_ = 0;
  bool decided_ = false;
  Verdict verdict_ = Verdict::clean;

  void step(const float* reference, float* capture);
  // Frame `frame` as remembered: the reference `before` frames earlier (silence before the call),
  // the microphone's own.
  const float* pastReference(uint64_t frame, uint64_t before) const;
  const float* pastCapture(uint64_t frame) const;
  // The linear filter on `capture`, with the reference the module's hint before `frame`.
  void stepLinear(uint64_t frame, const float* capture, float* out);
  void relearn(bool module);
  // Whether a linear filter takes enough of the last half second out from the reference at `lag`.
  bool echoShowsAt(uint32_t lag);
  void remember(const float* reference, const float* capture);
  // The verdict on the frame just given out.
  void decide(const float* reference);
};

}  // namespace webrtc_audio
