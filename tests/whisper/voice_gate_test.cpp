// The energy gate that cuts live sound into utterances.
#include "voice_gate.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

namespace whisper {
namespace {

// Fraction of frames judged voice, from frame `from` on.
double voiced(VoiceGate& gate, const std::vector<float>& sound, std::size_t from = 0) {
  std::size_t voice = 0, frames = 0;
  // Steps by whole frames; a shorter tail is never given to the gate.
  for (std::size_t at = 0, frame = 0; at + VoiceGate::kFrame <= sound.size(); at += VoiceGate::kFrame, ++frame) {
    // Frames before `from` still pass through the gate, in order, because its verdict depends on
    // what it heard earlier; they are only left out of the count.
    const bool v = gate.isVoice(std::span(sound).subspan(at, VoiceGate::kFrame));
    if (frame >= from) {
      voice += v;
      ++frames;
    }
  }
  return frames ? static_cast<double>(voice) / static_cast<double>(frames) : 0;
}

// The amplitude is the standard deviation, so about the RMS; single samples go well beyond it.
std::vector<float> noise(double seconds, float amplitude, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, amplitude);
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (auto& s : out) s = normal(random);
  return out;
}

std::vector<float> tone(double seconds, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = amplitude * std::sin(2 * 3.14159265f * 220 * i / 16000.0f);
  return out;
}

TEST(VoiceGate, SteadySoundOfAnyLevelIsNotVoice) {
  for (const float amplitude : {0.0f, 0.001f, 0.05f, 0.5f}) {
    // A new gate for each level, so no floor learned from one carries into the next.
    VoiceGate gate;
    EXPECT_EQ(voiced(gate, noise(5, amplitude)), 0.0) << amplitude;
  }
}

TEST(VoiceGate, SoundRisingAboveTheFloorIsVoiceUntilItFalls) {
  for (const float floor : {0.0f, 0.002f, 0.01f}) {
    VoiceGate gate;
    // One gate hears all three stretches in order: the noise sets the floor, the tone rises above
    // it, the noise returns.
    EXPECT_EQ(voiced(gate, noise(2, floor)), 0.0);
    auto loud = tone(1, 0.3f);
    const auto under = noise(1, floor, 9);
    for (std::size_t i = 0; i < loud.size(); ++i) loud[i] += under[i];
    // All frames must be voice, the tone's first included; below, none may be, so voice ends with
    // the sound.
    EXPECT_EQ(voiced(gate, loud), 1.0) << floor;
    EXPECT_EQ(voiced(gate, noise(1, floor, 11)), 0.0) << floor;
  }
}

TEST(VoiceGate, QuietSoundIsNotVoiceEvenOverDigitalSilence) {
  VoiceGate gate;
  // Called only for its effect on the gate; the fraction is dropped.
  voiced(gate, noise(1, 0.0f));
  EXPECT_EQ(voiced(gate, tone(1, 0.002f)), 0.0);  // about -57 dBFS
}

}  // namespace
}  // namespace whisper
