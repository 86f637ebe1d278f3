#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace webrtc_audio {
class VoiceDetector;
}

namespace whisper {

// Which 10 ms frames of a stretch of sound hold speech. WebRTC's detector hears voice in any
// loud sound, so what it can't tell from speech is taken out: sound that stays within a few dB
// of the stretch's quieter frames (steady noise, hum, a tone) and voiced runs shorter than a
// syllable (clicks, typing). The stretch is judged as a whole, both ways in time.
class SpeechFrames {
 public:
  static constexpr std::size_t kFrame = 160;  // samples, 10 ms at 16 kHz

  SpeechFrames();
  ~SpeechFrames();
  SpeechFrames(const SpeechFrames&) = delete;
  SpeechFrames& operator=(const SpeechFrames&) = delete;

  // Judges the stretch; one flag per whole frame (a part frame at the end is not speech).
  const std::vector<std::uint8_t>& analyse(std::span<const float> samples);
  const std::vector<std::uint8_t>& flags() const { return flags_; }
  // Energy of each frame in dBFS, of the last stretch.
  const std::vector<float>& levels() const { return levels_; }

 private:
  std::unique_ptr<webrtc_audio::VoiceDetector> detector_;
  std::vector<std::uint8_t> flags_;
  std::vector<float> levels_, smoothPlain_, smoothEmphasised_, sorted_;
  std::vector<double> plain_, emphasised_, scratch_;
};

// Where a stretch that must be cut at or before `limit` samples is cut: in the middle of its
// longest pause (frames without speech) that begins at or after `from`, or when there is none
// of at least 0.3 s, in its quietest 0.2 s after `from`. Returns limit when from + 0.2 s > limit.
std::size_t pauseCut(const SpeechFrames& frames, std::size_t from, std::size_t limit);

// The first and one past the last speech frame in [from, to); first == last when none.
struct FrameSpan {
  std::size_t first = 0, last = 0;
};
FrameSpan speechIn(const std::vector<std::uint8_t>& flags, std::size_t from, std::size_t to);

}  // namespace whisper
