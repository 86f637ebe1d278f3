#pragma once
// The echo canceller on the microphone path: microphone buffers of any length, with the call
// samples of the same stretch as the reference, come out cleaned in the same length. The canceller
// works on whole frames, so the part of a buffer that fills no frame waits for the next buffer;
// to give every buffer its full length at once, the output runs exactly one frame (10 ms) late.

#include <memory>
#include <vector>

#include "platform/audio.h"
#include "platform/echo.h"

namespace record {

class EchoFilter {
 public:
  explicit EchoFilter(std::unique_ptr<platform::EchoCanceller> canceller);

  // The microphone buffer's length of cleaned sound, `lag()` samples behind it. `reference` holds
  // the call samples that came with it (missing ones count as silence); none is silence throughout.
  // None when no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> process(const platform::PCMBuffer& mic, const platform::PCMBuffer* reference);
  // At the end of a recording: the last `lag()` samples still held, cleaned; none when no buffer
  // ever came.
  std::unique_ptr<platform::PCMBuffer> drain();
  uint32_t lag() const { return frame_; }

 private:
  void cleanWholeFrames();

  std::unique_ptr<platform::EchoCanceller> canceller_;
  uint32_t frame_;
  bool heard_ = false;
  // Samples that fill no frame yet, the microphone's and the reference's side by side.
  std::vector<float> pendingMic_, pendingReference_;
  // Cleaned and not yet given out; starts with one frame of silence, which sets the lag.
  std::vector<float> cleaned_;
  std::vector<float> frameMic_, frameReference_;
};

}  // namespace record
