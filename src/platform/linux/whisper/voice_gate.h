#pragma once

#include <array>
#include <span>

namespace whisper {

// Energy-based voice activity on 20 ms frames. The noise floor is the quietest frame of the
// last ten seconds, so steady noise of any level never opens the gate; speech must rise
// 12 dB above it (and above -50 dBFS) to open it and stays open while it is 6 dB above.
class VoiceGate {
 public:
  static constexpr int kFrame = 320;  // samples, 20 ms at 16 kHz

  // One frame of kFrame samples; true when it is voice.
  bool isVoice(std::span<const float> frame);
  // Says that the current utterance ended, so the next one needs the opening level again.
  void close() { open_ = false; }

 private:
  static constexpr int kBlockFrames = 25;  // 0.5 s
  static constexpr int kBlocks = 20;       // 10 s of history

  double floor() const;

  std::array<double, kBlocks> blockMinima_{};
  int blocksFilled_ = 0;
  int nextBlock_ = 0;
  double currentMinimum_ = 1e9;
  int framesInBlock_ = 0;
  bool open_ = false;
};

}  // namespace whisper
