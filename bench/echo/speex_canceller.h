#pragma once
// Speex's echo canceller (Debian's libspeexdsp): its linear filter, as the tool uses it while the
// user talks, and the preprocessor's residual echo suppression after it. The delay before the echo
// is found by the tool's envelope correlation and taken off the reference, so that the filter only
// has to cover the room's tail. The echo bench's peer of WebRTC's canceller, which the tool uses.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/echo.h"
#include "platform/echo_delay.h"
#include "platform/linux/speex/linear_canceller.h"

struct SpeexPreprocessState_;

namespace speex_audio {

struct PreprocessStateDeleter {
  void operator()(SpeexPreprocessState_* state) const;
};

class EchoCanceller final : public platform::EchoCanceller {
 public:
  // Without `suppress`, the linear filter's output alone.
  explicit EchoCanceller(int sampleRate, bool suppress = true);

  uint32_t frameLength() const override { return frame_; }
  void process(const float* reference, float* capture) override;

 private:
  uint32_t frame_;
  uint32_t maxLag_;
  LinearCanceller linear_;
  std::unique_ptr<SpeexPreprocessState_, PreprocessStateDeleter> preprocess_;
  platform::EchoDelay delay_;
  uint32_t shift_ = 0;  // frames taken off the reference's delay
  // The reference's last frames, newest last, to take the delay from.
  std::vector<float> history_;
  std::vector<int16_t> out_;
};

}  // namespace speex_audio
