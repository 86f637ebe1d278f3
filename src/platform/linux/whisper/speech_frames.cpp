#include "speech_frames.h"

#include "platform/linux/webrtc/voice_detector.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace whisper {

namespace {

constexpr double kAboveQuiet = 1;       // dB over the stretch's quieter tenths of a second that speech reaches
constexpr std::size_t kSmoothing = 10;  // frames the level is averaged over
constexpr double kQuietShare = 0.1;     // the share of frames that make the quieter level
constexpr double kQuietest = -60;       // dBFS: nothing below is speech
constexpr double kEmphasis = 0.97;
constexpr double kHighPass = 0.95;          // a pole for a cut near 130 Hz
constexpr std::size_t kMedian = 5;          // frames
constexpr std::size_t kBridged = 3;         // frames: a shorter gap inside a run is closed
constexpr std::size_t kShortestRun = 15;    // frames: shorter runs are clicks, not syllables
constexpr std::size_t kOnsetReach = 20;     // frames a run may begin earlier where the level rose
constexpr std::size_t kShortestPause = 30;  // frames: the shortest pause a cut goes in
constexpr std::size_t kQuietWindow = 20;    // frames: the stretch searched for when there is none

}  // namespace

SpeechFrames::SpeechFrames() : detector_(webrtc_audio::makeVoiceDetector()) {}
SpeechFrames::~SpeechFrames() = default;

namespace {

// Each frame's level averaged over kSmoothing frames around it, in dB, after a median over
// kMedian frames, which a click of a frame or two does not pass.
void smooth(std::vector<double>& energy, std::vector<double>& scratch, std::vector<float>& out) {
  const std::size_t frames = energy.size();
  scratch.assign(energy.begin(), energy.end());
  for (std::size_t f = kMedian / 2; f + kMedian / 2 < frames; ++f) {
    std::array<double, kMedian> window;
    std::copy_n(scratch.begin() + static_cast<std::ptrdiff_t>(f - kMedian / 2), kMedian, window.begin());
    std::nth_element(window.begin(), window.begin() + kMedian / 2, window.end());
    energy[f] = window[kMedian / 2];
  }
  out.resize(frames);
  double sum = 0;
  for (std::size_t f = 0; f < frames + kSmoothing / 2; ++f) {
    if (f < frames) sum += energy[f];
    if (f >= kSmoothing) sum -= energy[f - kSmoothing];
    if (f < kSmoothing / 2) continue;
    const std::size_t first = f >= kSmoothing ? f - kSmoothing + 1 : 0, last = std::min(f, frames - 1);
    const double mean = std::max(sum, 0.0) / static_cast<double>(last - first + 1);
    out[f - kSmoothing / 2] = static_cast<float>(10 * std::log10(mean + 1e-12));
  }
}

// The level over which the stretch's steady sound does not rise.
double quietLevel(const std::vector<float>& levels, std::vector<float>& scratch) {
  scratch.assign(levels.begin(), levels.end());
  const auto quiet = scratch.begin() + static_cast<std::ptrdiff_t>(kQuietShare * static_cast<double>(levels.size()));
  std::nth_element(scratch.begin(), quiet, scratch.end());
  return std::max(kQuietest, *quiet + kAboveQuiet);
}

}  // namespace

const std::vector<std::uint8_t>& SpeechFrames::analyse(std::span<const float> samples) {
  const std::size_t frames = samples.size() / kFrame;
  flags_.clear();
  flags_.reserve(frames + 1);
  detector_->reset();
  detector_->push(samples.first(frames * kFrame), flags_);
  // Two levels: of the sound above its rumble (which, as in pink and brown noise, swings far
  // more from frame to frame than the band speech is heard in), and of its slope (that
  // stands out of pink noise more).
  plain_.resize(frames);
  emphasised_.resize(frames);
  levels_.resize(frames);
  double previous = 0, highPassed = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    double e = 0, h = 0, d = 0;
    for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) {
      const double x = samples[i];
      highPassed = x - previous + kHighPass * highPassed;
      const double slope = x - kEmphasis * previous;
      previous = x;
      e += x * x;
      h += highPassed * highPassed;
      d += slope * slope;
    }
    plain_[f] = h / kFrame;
    emphasised_[f] = d / kFrame;
    levels_[f] = static_cast<float>(10 * std::log10(e / kFrame + 1e-12));
  }
  if (frames == 0) return flags_;
  // Over a tenth of a second a steady noise's level hardly moves, while speech's rises and
  // falls with its syllables: speech stands out of noise as loud as itself.
  smooth(plain_, scratch_, smoothPlain_);
  smooth(emphasised_, scratch_, smoothEmphasised_);
  const double plainQuiet = quietLevel(smoothPlain_, sorted_), emphasisedQuiet = quietLevel(smoothEmphasised_, sorted_);
  const auto loud = [&](std::size_t f) {
    return smoothPlain_[f] > plainQuiet || smoothEmphasised_[f] > emphasisedQuiet;
  };
  for (std::size_t f = 0; f < frames; ++f) flags_[f] = flags_[f] && loud(f);

  // Close short gaps, then drop runs too short to be a syllable.
  std::size_t lastVoiced = frames;
  for (std::size_t f = 0; f < frames; ++f) {
    if (!flags_[f]) continue;
    if (lastVoiced < f && f - lastVoiced - 1 <= kBridged)
      std::fill(flags_.begin() + static_cast<std::ptrdiff_t>(lastVoiced),
                flags_.begin() + static_cast<std::ptrdiff_t>(f), 1);
    lastVoiced = f;
  }
  for (std::size_t f = 0; f < frames;) {
    if (!flags_[f]) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < frames && flags_[end]) ++end;
    if (end - f < kShortestRun)
      std::fill(flags_.begin() + static_cast<std::ptrdiff_t>(f), flags_.begin() + static_cast<std::ptrdiff_t>(end), 0);
    f = end;
  }
  // A word's onset is softer than its vowel and WebRTC's detector comes in late on it: a
  // run begins up to 0.2 s earlier where the level has already risen.
  for (std::size_t f = 1; f < frames; ++f) {
    if (!flags_[f] || flags_[f - 1]) continue;
    const std::size_t stop = f > kOnsetReach ? f - kOnsetReach : 0;
    for (std::size_t k = f; k > stop && !flags_[k - 1] && loud(k - 1); --k) flags_[k - 1] = 1;
  }
  return flags_;
}

FrameSpan speechIn(const std::vector<std::uint8_t>& flags, std::size_t from, std::size_t to) {
  to = std::min(to, flags.size());
  FrameSpan span{to, to};
  for (std::size_t f = from; f < to; ++f)
    if (flags[f]) {
      if (span.first == to) span.first = f;
      span.last = f + 1;
    }
  if (span.first == to) span.first = span.last = to;
  return span;
}

std::size_t pauseCut(const SpeechFrames& frames, std::size_t from, std::size_t limit) {
  const auto& flags = frames.flags();
  const std::size_t first = (from + SpeechFrames::kFrame - 1) / SpeechFrames::kFrame;
  const std::size_t end = std::min(flags.size(), limit / SpeechFrames::kFrame);
  if (first + kQuietWindow > end) return limit;
  // The longest pause, the later of equals (pieces stay long).
  std::size_t bestBegin = 0, bestLength = 0;
  for (std::size_t f = first; f < end;) {
    if (flags[f]) {
      ++f;
      continue;
    }
    std::size_t stop = f;
    while (stop < end && !flags[stop]) ++stop;
    if (stop - f >= bestLength) {
      bestBegin = f;
      bestLength = stop - f;
    }
    f = stop;
  }
  if (bestLength >= kShortestPause) return (bestBegin + bestLength / 2) * SpeechFrames::kFrame;
  const auto& levels = frames.levels();
  double quietest = 1e9;
  std::size_t best = first;
  for (std::size_t f = first; f + kQuietWindow <= end; ++f) {
    double sum = 0;
    for (std::size_t k = f; k < f + kQuietWindow; ++k) sum += std::pow(10.0, levels[k] / 10);
    if (sum <= quietest) {
      quietest = sum;
      best = f;
    }
  }
  return (best + kQuietWindow / 2) * SpeechFrames::kFrame;
}

}  // namespace whisper
