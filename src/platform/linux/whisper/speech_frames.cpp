#include "speech_frames.h"

#include "voice_detector.h"

#include <algorithm>
#include <cmath>

namespace whisper {

namespace {

constexpr double kAboveQuiet = 4;       // dB over the stretch's quieter frames that speech reaches
constexpr double kQuietShare = 0.1;     // the share of frames that make the quieter level
constexpr double kQuietest = -60;       // dBFS: nothing below is speech
constexpr std::size_t kBridged = 3;     // frames: a shorter gap inside a run is closed
constexpr std::size_t kShortestRun = 15;  // frames: shorter runs are clicks, not syllables
constexpr std::size_t kShortestPause = 30;  // frames: the shortest pause a cut goes in
constexpr std::size_t kQuietWindow = 20;    // frames: the stretch searched for when there is none

}  // namespace

SpeechFrames::SpeechFrames() : detector_(webrtc_audio::makeVoiceDetector()) {}
SpeechFrames::~SpeechFrames() = default;

const std::vector<std::uint8_t>& SpeechFrames::analyse(std::span<const float> samples) {
    const std::size_t frames = samples.size() / kFrame;
    flags_.clear();
    flags_.reserve(frames + 1);
    detector_->reset();
    detector_->push(samples.first(frames * kFrame), flags_);
    levels_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        double e = 0;
        for (std::size_t i = f * kFrame; i < (f + 1) * kFrame; ++i) e += static_cast<double>(samples[i]) * samples[i];
        levels_[f] = static_cast<float>(10 * std::log10(e / kFrame + 1e-12));
    }
    if (frames == 0) return flags_;
    sorted_.assign(levels_.begin(), levels_.end());
    const auto quiet = sorted_.begin() + static_cast<std::ptrdiff_t>(kQuietShare * static_cast<double>(frames));
    std::nth_element(sorted_.begin(), quiet, sorted_.end());
    const double threshold = std::max(kQuietest, *quiet + kAboveQuiet);
    for (std::size_t f = 0; f < frames; ++f) flags_[f] = flags_[f] && levels_[f] > threshold;

    // Close short gaps, then drop runs too short to be a syllable.
    std::size_t lastVoiced = frames;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!flags_[f]) continue;
        if (lastVoiced < f && f - lastVoiced - 1 <= kBridged) std::fill(flags_.begin() + static_cast<std::ptrdiff_t>(lastVoiced), flags_.begin() + static_cast<std::ptrdiff_t>(f), 1);
        lastVoiced = f;
    }
    for (std::size_t f = 0; f < frames;) {
        if (!flags_[f]) {
            ++f;
            continue;
        }
        std::size_t end = f;
        while (end < frames && flags_[end]) ++end;
        if (end - f < kShortestRun) std::fill(flags_.begin() + static_cast<std::ptrdiff_t>(f), flags_.begin() + static_cast<std::ptrdiff_t>(end), 0);
        f = end;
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
