#include "platform/echo_delay.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

// A peak this clear means an echo (unrelated voices, the user's over the call's, stay below 0.55 on
// the bench over a few seconds); once found it is kept for 10 s of the call's sound, since the user
// talking over the echo blurs it. A silent call shows nothing either way: counted in plain time, the
// user talking alone and then over the far end let the echo go, and the far end's next words came
// through whole (bench/echo). Over their first second of sound together, two voices that start
// together reach 0.75, an echo 0.9. Over that first second, a peak of kLikely makes a lag only
// likely, for the caller to prove on the sound.
constexpr double kFound = 0.6, kFoundEarly = 0.85, kLikely = 0.5;
constexpr size_t kEarly = 100;
constexpr uint32_t kHeldFrames = 1000;
// The envelope's slow part, an average over this many frames, is taken off: two voices that start
// at the same moment otherwise correlate like an echo.
constexpr uint32_t kSmoothing = 8;
// A lag is found only once both have had sound over this many frames of it: after silence on both
// sides, two onsets alone correlate like an echo (0.85 six frames after a headset user and the call
// started together). It may be likely from half as many on, where estimates start.
constexpr uint32_t kLeastWindow = 50, kLeastLikely = 25;
// Sound: 10 dB over the quietest tenth of the frames looked at (so that a noisy microphone's quiet
// before a voice isn't) or within 10 dB of the loudest (music that never pauses is), and over
// -60 dBFS.
constexpr float kOverQuiet = 3.16f, kBelowLoudest = 0.316f, kLeastSound = 1e-3f;
// A held lag has moved where, over the last second, the envelopes follow at another lag more than
// two frames away (kLikely) and below kLost at the held one; a move is offered to be proved at
// most every half second, each proof costing the caller some milliseconds.
constexpr double kLost = 0.3;
constexpr uint32_t kMoved = 2, kMovedEvery = 50;

float rms(const float* x, uint32_t n) {
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return float(std::sqrt(sum / n));
}

}  // namespace

EchoDelay::EchoDelay(uint32_t frameLength, uint32_t maxLag, uint32_t window, uint32_t every)
    : frame_(frameLength), maxLag_(maxLag), window_(window), every_(every) {}

void EchoDelay::Envelope::add(float level) {
  levels.push_back(level);
  recent.push_back(level);
  if (recent.size() > kSmoothing) recent.erase(recent.begin());
  double sum = 0;
  for (const float x : recent) sum += x;
  values.push_back(level - float(sum / double(recent.size())));
}

void EchoDelay::Envelope::keep(size_t n) {
  if (values.size() <= n) return;
  values.erase(values.begin(), values.end() - long(n));
  levels.erase(levels.begin(), levels.end() - long(n));
}

float EchoDelay::Envelope::soundFloor() {
  sorted.assign(levels.begin(), levels.end());
  const auto tenth = sorted.begin() + long(sorted.size() / 10);
  std::nth_element(sorted.begin(), tenth, sorted.end());
  const float loudest = *std::max_element(tenth, sorted.end());
  return std::max(kLeastSound, std::min(kOverQuiet * *tenth, kBelowLoudest * loudest));
}

void EchoDelay::add(const float* reference, const float* capture) {
  const float level = rms(reference, frame_);
  reference_.add(level);
  if (level > kLeastSound) ++referenceSound_;
  capture_.add(rms(capture, frame_));
  reference_.keep(maxLag_ + window_);
  capture_.keep(window_);
  ++frames_;
  likely_.reset();
  if (lag_ && referenceSound_ - foundAt_ > kHeldFrames) lag_.reset();
  if (frames_ % every_ == 0 && reference_.values.size() >= kLeastLikely) estimate();
}

EchoDelay::Peak EchoDelay::peak(size_t window, std::optional<uint32_t> at, float captureFloor,
                                float referenceFloor) const {
  const std::vector<float>& capture = capture_.values;
  const std::vector<float>& reference = reference_.values;
  Peak found;
  for (uint32_t lag = 0; lag <= maxLag_; ++lag) {
    // The last n frames of the microphone against n of the reference, `lag` frames older; fewer
    // at the start, when the reference doesn't reach that far back yet.
    if (reference.size() < lag + kLeastLikely) break;
    const size_t n = std::min({window, capture.size(), reference.size() - lag});
    const float* c = capture.data() + (capture.size() - n);
    const float* r = reference.data() + (reference.size() - n - lag);
    const float* cLevel = capture_.levels.data() + (capture.size() - n);
    const float* rLevel = reference_.levels.data() + (reference.size() - n - lag);
    size_t both = 0;
    for (size_t i = 0; i < n; ++i) both += cLevel[i] > captureFloor && rLevel[i] > referenceFloor;
    if (both < kLeastLikely) continue;
    double cMean = 0, rMean = 0;
    for (size_t i = 0; i < n; ++i) cMean += c[i], rMean += r[i];
    cMean /= double(n);
    rMean /= double(n);
    double cc = 0, rr = 0, rc = 0;
    for (size_t i = 0; i < n; ++i) {
      cc += (c[i] - cMean) * (c[i] - cMean);
      rr += (r[i] - rMean) * (r[i] - rMean);
      rc += (r[i] - rMean) * (c[i] - cMean);
    }
    // A silent reference or microphone shows nothing.
    if (rr < 1e-10 * double(n) || cc < 1e-10 * double(n)) continue;
    const double x = rc / std::sqrt(rr * cc);
    if (at && lag == *at) found.atHeld = x;
    if (x > found.best) found.best = x, found.lag = lag, found.heard = both;
  }
  return found;
}

void EchoDelay::estimate() {
  const float captureFloor = capture_.soundFloor(), referenceFloor = reference_.soundFloor();
  const Peak all = peak(SIZE_MAX, std::nullopt, captureFloor, referenceFloor);
  if (all.heard >= kLeastWindow && all.best >= (all.heard < kEarly ? kFoundEarly : kFound)) {
    confirm(all.lag);
  } else if (!lag_ && all.heard < kEarly && all.best >= kLikely) {
    likely_ = all.lag;
  } else if (lag_ && frames_ >= movedAt_ + kMovedEvery) {
    // The echo moved (other speakers, a headset's buffering): over the last second the envelopes no
    // longer follow at the lag held but clearly do at another, which the whole window, still full
    // of the old echo, takes seconds more to show.
    const Peak recent = peak(kEarly, lag_, captureFloor, referenceFloor);
    if (recent.heard >= kLeastLikely && recent.best >= kLikely && recent.atHeld < kLost &&
        (recent.lag > *lag_ + kMoved || recent.lag + kMoved < *lag_)) {
      likely_ = recent.lag;
      movedAt_ = frames_;
    }
  }
}

void EchoDelay::confirm(uint32_t lag) {
  lag_ = lag;
  foundAt_ = referenceSound_;
}

}  // namespace platform
