// The voice detector and what it judges to be speech: recorded speech against silence, noise,
// a tone, clicks and typing.
#include "speech_frames.h"
#include "platform/linux/webrtc/voice_detector.h"
#include "support.h"

#include <gtest/gtest.h>
#include <cmath>
#include <numeric>
#include <random>

namespace whisper {
namespace {

// Checks which 10 ms frames of a sound are flagged as speech, and where a long sound is cut.
// Recordings and generated sounds go through the streaming detector or through a whole-sound
// analysis, and the fraction of flagged frames is compared with a bound. Generated sounds use
// fixed seeds, so a given standard library repeats them on each run. The cut test relies on the
// flags its analysis leaves behind, so analysis has to come before cutting.
constexpr int kRate = 16000;

// Flags are 0 or 1, so their mean is the flagged fraction: 1, 0, 1, 1 gives 0.75. Summing starts
// from an int, so the total can't wrap at 255. No frames count as 0, which the part frame case
// relies on.
double share(const std::vector<std::uint8_t>& flags) {
  if (flags.empty()) return 0;
  return static_cast<double>(std::accumulate(flags.begin(), flags.end(), 0)) / static_cast<double>(flags.size());
}

std::vector<float> noise(double seconds, double dbfs, bool pink, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  float b0 = 0, b1 = 0, b2 = 0;
  for (auto& s : out) {
    const float w = normal(random);
    if (!pink) {
      s = w;
      continue;
    }
    // Three one-pole low-pass filters with different corners, plus some of the raw white noise,
    // add up to a spectrum falling by about 3 dB an octave.
    b0 = 0.99765f * b0 + w * 0.0990460f;
    b1 = 0.96300f * b1 + w * 0.2965164f;
    b2 = 0.57000f * b2 + w * 1.0526913f;
    s = b0 + b1 + b2 + w * 0.1848f;
  }
  double sum = 0;
  for (const float s : out) sum += static_cast<double>(s) * s;
  // Scales by the measured RMS, so white and pink noise end at the level asked for whatever the
  // filters did to it: -20 dBFS is an RMS of 0.1.
  const double gain = std::pow(10.0, dbfs / 20) / std::sqrt(sum / static_cast<double>(out.size()));
  for (auto& s : out) s = static_cast<float>(s * gain);
  return out;
}

// Short decaying bursts: evenly spaced clicks, or keys at an uneven typing pace.
std::vector<float> clicks(double seconds, bool typing) {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> gap(0.08, 0.35), gain(0.1, 0.5), pitch(1500, 4000);
  std::normal_distribution<double> normal(0, 1);
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  // A burst is 192 samples (12 ms), so stopping 0.02 s (320 samples) before the end keeps its
  // writes inside the buffer.
  for (double t = 0; t + 0.02 < seconds; t += typing ? gap(random) : 0.25) {
    const double g = typing ? gain(random) : 0.6, f = pitch(random);
    for (int j = 0; j < 192; ++j) {
      // A key is decaying noise plus a decaying sine; a click flips sign at each sample, which
      // puts its energy near 8 kHz, and fades within a few milliseconds.
      const double burst =
          typing ? normal(random) * std::exp(-j / 48.0) + 0.5 * std::sin(2 * M_PI * f * j / kRate) * std::exp(-j / 64.0)
                 : std::exp(-j / 15.0) * (j % 2 ? 1 : -1);
      out[static_cast<std::size_t>(t * kRate) + static_cast<std::size_t>(j)] += static_cast<float>(g * burst);
    }
  }
  return out;
}

TEST(VoiceDetector, AnyChunkingGivesTheSameFramesAsOnePush) {
  const auto speech = test::readWav(test::librivox()[0].wav).samples;
  auto whole = webrtc_audio::makeVoiceDetector();
  std::vector<std::uint8_t> once;
  whole->push(speech, once);
  // The division rounds down: samples left over after the last full frame get no flag.
  ASSERT_EQ(once.size(), speech.size() / webrtc_audio::VoiceDetector::kFrame);
  EXPECT_GT(share(once), 0.5);

  // Odd sizes make frames straddle pushes, so the detector must carry a part frame over, and push
  // must append to the flags already there.
  for (const std::size_t chunk : {1u, 37u, 159u, 161u, 1000u}) {
    auto detector = webrtc_audio::makeVoiceDetector();
    std::vector<std::uint8_t> pieces;
    for (std::size_t at = 0; at < speech.size(); at += chunk)
      detector->push(std::span(speech).subspan(at, std::min(chunk, speech.size() - at)), pieces);
    EXPECT_EQ(pieces, once) << chunk;
  }

  // A reset drops the part frame: the same sound gives the same frames again.
  auto detector = webrtc_audio::makeVoiceDetector();
  // 100 samples are less than a frame; if they survived the reset, every later frame would start
  // 100 samples early in the speech.
  std::vector<std::uint8_t> first, again;
  detector->push(std::span(speech).first(100), first);
  detector->reset();
  detector->push(speech, again);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(again, once);
}

TEST(SpeechFrames, RecordedSpeechIsSpeechAndNothingElseIs) {
  SpeechFrames frames;
  for (const auto& recording : test::librivox()) {
    const auto sound = test::readWav(recording.wav).samples;
    EXPECT_GT(share(frames.analyse(sound)), 0.6) << recording.id;
    // The same object analyses sound after sound, so its flags must cover the latest one only.
    EXPECT_EQ(frames.flags().size(), sound.size() / SpeechFrames::kFrame);
  }
  // Speech in pink noise 10 dB under it is still found.
  auto speech = test::readWav(test::librivox()[1].wav).samples;
  const auto n = noise(static_cast<double>(speech.size()) / kRate, -40, true, 5);
  for (std::size_t i = 0; i < speech.size(); ++i) speech[i] += n[i];
  EXPECT_GT(share(frames.analyse(speech)), 0.4);

  std::vector<float> tone(static_cast<std::size_t>(10 * kRate));
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate));
  const std::vector<std::pair<std::string, std::vector<float>>> none = {
      {"silence", std::vector<float>(10 * kRate)},
      {"white noise -60 dBFS", noise(10, -60, false, 1)},
      {"white noise -20 dBFS", noise(10, -20, false, 2)},
      {"pink noise -35 dBFS", noise(10, -35, true, 3)},
      {"pink noise -10 dBFS", noise(10, -10, true, 4)},
      {"tone", tone},
      {"clicks", clicks(10, false)},
      {"typing", clicks(10, true)},
      {"a part frame", std::vector<float>(SpeechFrames::kFrame - 1, 0.5f)},
  };
  // Exactly zero: a single flagged frame in ten seconds fails the case.
  for (const auto& [name, sound] : none) EXPECT_EQ(share(frames.analyse(sound)), 0.0) << name;
}

TEST(SpeechFrames, CutsFallInTheLongestPause) {
  // speech, 0.5 s, speech, 1.5 s, speech: the cut is in the middle of the longer pause.
  const auto a = test::readWav(test::librivox()[1].wav).samples, b = test::readWav(test::librivox()[2].wav).samples;
  std::vector<float> sound(a);
  sound.resize(sound.size() + kRate / 2);
  sound.insert(sound.end(), b.begin(), b.end());
  const std::size_t longPause = sound.size();
  sound.resize(sound.size() + kRate * 3 / 2);
  sound.insert(sound.end(), a.begin(), a.end());
  SpeechFrames frames;
  frames.analyse(sound);
  const std::size_t cut = pauseCut(frames, 0, sound.size());
  // The pause is 24000 samples with its middle at 12000; the cut may lie from 4000 to 20000, 0.5 s
  // either side.
  EXPECT_GT(cut, longPause + kRate / 4);
  EXPECT_LT(cut, longPause + kRate * 5 / 4);
  // The cut is a sample index, so it is divided down to frames. A first speech frame equal to the
  // range's end means the range holds none.
  EXPECT_EQ(speechIn(frames.flags(), cut / SpeechFrames::kFrame - 20, cut / SpeechFrames::kFrame + 20).first,
            cut / SpeechFrames::kFrame + 20)
      << "no speech within 0.2 s of the cut";
}

}  // namespace
}  // namespace whisper
