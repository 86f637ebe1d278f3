#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace webrtc_audio {

// Voice activity of 16 kHz mono sound, one decision per 10 ms frame.
class VoiceDetector {
 public:
  static constexpr int kSampleRate = 16000;
  static constexpr std::size_t kFrame = kSampleRate / 100;

  virtual ~VoiceDetector() = default;

  // Samples in [-1, 1], any count: appends one flag (1 = voice) per frame completed, and
  // keeps what is left of a frame for the next call.
  virtual void push(std::span<const float> samples, std::vector<std::uint8_t>& voiced) = 0;
  // Forgets the sound so far, the part frame included: the next push starts a new stream.
  virtual void reset() = 0;
};

// WebRTC's detector (the one its audio processing uses), set to clip as little speech as it can.
std::unique_ptr<VoiceDetector> makeVoiceDetector();

}  // namespace webrtc_audio
