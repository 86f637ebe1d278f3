/*
 * Turns each frame into a level in dB and gates it against the lowest recent level, kept as a ring
 * of block minima.
 */
#include "voice_gate.h"

#include <algorithm>
#include <cmath>

namespace whisper {

double VoiceGate::floor() const {
  double lowest = currentMinimum_;
  for (int i = 0; i < blocksFilled_; ++i) lowest = std::min(lowest, blockMinima_[static_cast<std::size_t>(i)]);
  return lowest;
}

bool VoiceGate::isVoice(std::span<const float> frame) {
  double energy = 0;
  for (const float s : frame) energy += static_cast<double>(s) * s;
  const double level = 10 * std::log10(energy / static_cast<double>(std::max<std::size_t>(frame.size(), 1)) + 1e-12);

  // Counted before the floor is read, so the very first frame is never above it and never voice.
  currentMinimum_ = std::min(currentMinimum_, level);
  if (++framesInBlock_ == kBlockFrames) {
    blockMinima_[static_cast<std::size_t>(nextBlock_)] = currentMinimum_;
    nextBlock_ = (nextBlock_ + 1) % kBlocks;
    blocksFilled_ = std::min(blocksFilled_ + 1, kBlocks);
    currentMinimum_ = 1e9;
    framesInBlock_ = 0;
  }
  const double above = level - std::max(floor(), -90.0);
  // With a floor of -50, a closed gate opens above -38 and an open one holds above -44.
  open_ = level > -50.0 && above > (open_ ? 6.0 : 12.0);
  return open_;
}

}  // namespace whisper
