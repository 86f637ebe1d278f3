#pragma once
// Speex's echo canceller (Debian's libspeexdsp): a linear adaptive filter (multidelay block
// frequency domain) whose learning slows down by itself while the near end talks, and the
// preprocessor's residual echo suppression after it. The delay before the echo is found by an
// envelope correlation of our own and taken off the reference, so that the filter only has to
// cover the room's tail. The echo bench's peer of WebRTC's canceller, which the tool uses.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/echo.h"
#include "platform/echo_delay.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace speex_audio {

struct EchoStateDeleter {
  void operator()(SpeexEchoState_* state) const;
};
struct PreprocessStateDeleter {
  void operator()(SpeexPreprocessState_* state) const;
};

class EchoCanceller final : public platform::EchoCanceller {
 public:
  explicit EchoCanceller(int sampleRate);

  uint32_t frameLength() const override { return frame_; }
  void process(const float* reference, float* capture) override;

 private:
  uint32_t frame_;
  uint32_t maxLag_;
  std::unique_ptr<SpeexEchoState_, EchoStateDeleter> echo_;
  std::unique_ptr<SpeexPreprocessState_, PreprocessStateDeleter> preprocess_;
  platform::EchoDelay delay_;
  uint32_t shift_ = 0;  // frames taken off the reference's delay
  // The reference's last frames, newest last, to take the delay from.
  std::vector<float> history_;
  std::vector<int16_t> near_, far_, out_;
};

}  // namespace speex_audio
