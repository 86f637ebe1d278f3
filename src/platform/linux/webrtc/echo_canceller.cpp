#include "platform/linux/webrtc/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/audio.h"

namespace webrtc_audio {

namespace {

// How late the module's output is (its legacy canceller works on blocks of its own).
constexpr uint32_t kLatency = 112;
// The hint is this many frames short of the delay found, so that the module's extended filter
// (128 ms from the hint on) holds the echo's first part wherever in the frame found it starts:
// 250 ms echoes reach 25 dB 2 s into the call with 8 (3.5 s with none, 2.5 s with 6, 2.5 s and
// below 25 dB later with 10; bench/echo). A hint is moved only when the delay found moves by more
// than kSlack frames: each move costs what the filter learnt.
constexpr int kAhead = 8, kSlack = 2;
// The user talks where the module's output keeps more than an eighth of the microphone's energy
// (within 9 dB; with the echo alone it keeps 25 dB less and below once it has converged), above
// -50 dBFS; held for 0.2 s. On three sentences over the far end (bench/echo, Whisper base), the
// user's word error rate was 44, 30 and 40 % within 6 dB (40, 120 and 250 ms echoes) and 39, 31
// and 19 % within 9 dB, the far-end words in the microphone's text 20 and 16, the echo of the far
// end alone taken out as far (with the relearning below: 39, 29 and 13 %, 13 words). Within 12 dB
// let the unconverged echo through as if the user talked; held 0.5 s, a 250 ms echo was still
// 15 dB down 2 s into the call where it is 29 dB down now.
constexpr double kTalkFloor = 1e-5, kTalkKept = 8;
constexpr uint64_t kTalkHeld = 20;
// Told band by band instead (NearEndDetector), with both filters' outputs: on the echo bench the
// user's frames over the far end were told, hold included, 0.95 to 0.98 of the time, where the
// rule above told 0.5 of them; frames of the far end alone 3 to 5 % (with a drifting clock, see
// kLinearHolds), most of them right after the user's words, under the hold.
constexpr uint32_t kNearFrames = 2;
// The detector asks a band's voice to be in the module's output too, within 6 dB; while the linear
// filter is still learning (the first 2 s from where the echo is found or moves), within 0 dB: the
// linear filter's output then holds much of the echo, and a voice told there where none is, its
// output, kept (a 120 ms echo 1 to 1.5 s into the call 13 dB down, against 20 dB before).
constexpr double kModuleWeight = 4, kLearningModuleWeight = 1;
constexpr uint64_t kLinearLearns = 200;
// Speex's filter doesn't follow two clocks drifting apart (a USB microphone beside the speakers'
// card): at 100 ppm it keeps the echo only 4 to 10 dB under what was heard, and its output, set
// beside its echo estimate, tells the user in a fifth of the frames of the far end alone (the
// worst half second there 7 dB down, against 17 dB told by the module's output). Its output
// counts as evidence at the weight above only where it has shown, over a second of the echo
// alone (the module's output under an eighth of the microphone's, the user not talking), that it
// holds the echo 15 dB down, within the last 20 such seconds; elsewhere at the learning weight.
// On the echo bench a converged filter shows 15 dB 3 to 5 s into the call and 25 to 40 dB later,
// the drifting one 10 dB at best; with drift, the far end's frames told as the user's went from
// 18 % to 1 %, the user's over the far end from 0.98 to 0.91 of them (the module's rule alone:
// none and 0.95), and the figures without drift stay as they were.
constexpr uint64_t kLinearBlock = 100;
constexpr double kLinearHolds = 31.6;
// Run again where the hint moves: a 250 ms echo then reaches 25 dB 2.0 s into the call instead of
// 3.0 s, and stays there (bench/echo). One second of both sides costs a few milliseconds, once.
constexpr uint32_t kRelearnFrames = 100;
// Echoes are looked for up to 0.6 s late, over the last 3 s.
constexpr uint32_t kMaxLag = 60, kDelayWindow = 300;
// The reference is remembered as far back as the linear filter's reference for the oldest frame
// run again may reach.
constexpr uint32_t kReferenceFrames = kRelearnFrames + kMaxLag;
// The linear filter takes the reference from the module's hint on, and covers the room's tail
// after it. Where the reference was quieter than -70 dBFS over all of that, there is no echo for
// it to take out, and the user's voice passes as heard.
constexpr uint32_t kLinearTailMs = 300;
constexpr double kNoReference = 1e-7;
// A lag the envelopes find likely over the call's first second is the echo's where a linear
// filter, learning three times over what was heard, takes the microphone's last half second 5 dB
// down from the reference at that lag (beside the microphone through Speex's own low-end notch,
// which alone took a voice after silence 4 dB down). On the echo bench (40 to 250 ms echoes, 6 dB
// down) the echo is so found 0.5 to 0.8 s into the call, 6.5 to 7.8 dB down, where the envelopes
// alone found it at 1.4 to 1.6 s; a headset user's voice over the call went 2.1 dB down at most,
// two voices starting together after silence included (two passes: echoes 4.7 dB, voices 2.3 dB;
// four: 8.5 and 3.0 dB). A proof costs some 20 ms, at most once a tenth of a second and only over
// the first second of sound on both sides.
constexpr int kProofPasses = 3;
constexpr uint32_t kProofFrames = 50;
constexpr double kProofGain = 3.16;

// Where the echo plays and the user doesn't talk, the module's output is taken 30 dB further down.
// Live (module-loopback's echo, whose path moves as the loopback adapts its rate), the module
// leaves enough of the echo for Whisper to make a word or two of now and then. Taken down 20 dB
// where the module's own output said the user didn't talk, the user's words over the far end went
// from 0.76 to 0.36 of them (bench/pulse/live_echo.py): that rule missed half of the user's frames
// there. Told band by band, it misses a few; on the echo bench the echo alone is then 55 to 71 dB
// down after the call's first second (23 to 40 before), the user over it as like the clean voice
// as without the suppressor (11 to 12 dB). Live, the "mic" words while only the far end talked
// went from 1 to 20 (of 36) to 0 to 6, but the user's words over the far end from 0.54 to 1.04 of
// those alone to 0.46 to 0.75 (the same captured calls run again: as many): there the linear
// filter leaves the echo under the voice only 3 to 8 dB down. Off all the same: with the echo
// taken down, even by 10 dB, PocketSphinx missed the user's words that came right after the far
// end (tests/pulse: 4 runs of 6 with none or half of them, 0 of 6 with it off).
constexpr float kResidualGain = 0.03f;

// The call's start is undecided until an echo is found, or until 2 s of the call's sound (louder
// than -60 dBFS) or 4 s in all have passed without one: the envelopes find an echo within a second
// of sound on both sides (and its proof sooner), 400 ms echoes included.
constexpr uint64_t kUndecidedSound = 200, kMostUndecided = 400;
constexpr double kCallSound = 1e-6;

// The module takes no hint beyond this (a larger one is clamped to it, with a warning); its
// extended filter still reaches the 0.6 s looked for.
constexpr int kMostHintMs = 500;

// The module's hint for an echo `lag` frames late.
int hintFor(uint32_t lag) { return std::max(0, int(lag) - kAhead); }

double energy(const float* x, uint32_t n) {
  double sum = 0;
  for (uint32_t i = 0; i < n; ++i) sum += double(x[i]) * x[i];
  return sum / n;
}

}  // namespace

void AudioProcessingDeleter::operator()(webrtc::AudioProcessing* processing) const { delete processing; }

EchoCanceller::EchoCanceller(int sampleRate, Options options)
    : options_(options),
      rate_(sampleRate),
      frame_(uint32_t(sampleRate / 100)),
      reverseOut_(frame_),
      delay_(frame_, kMaxLag, kDelayWindow),
      linear_(sampleRate, kLinearTailMs),
      proof_(sampleRate, kLinearTailMs),
      notch_(sampleRate),
      notched_(frame_),
      raw_(kLatency + frame_, 0.0f),
      linearOut_(kLatency + frame_, 0.0f),
      nearEnd_(sampleRate),
      lateNotch_(sampleRate),
      lateNotched_(frame_),
      pastReference_(size_t(kReferenceFrames) * frame_),
      pastCapture_(size_t(kRelearnFrames) * frame_),
      scratch_(frame_),
      silence_(frame_, 0.0f) {
  if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000)
    throw platform::AudioError("The echo canceller doesn't work at " + std::to_string(sampleRate) + " Hz.");
  // Both modes are read only at creation.
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(options.delayAgnostic));
  processing_.reset(webrtc::AudioProcessing::Create(config));
  if (!processing_) throw platform::AudioError("The echo canceller can't be made.");
  const webrtc::StreamConfig mono(rate_, 1);
  if (processing_->Initialize(webrtc::ProcessingConfig{{mono, mono, mono, mono}}) != webrtc::AudioProcessing::kNoError)
    throw platform::AudioError("The echo canceller can't be set up.");
  // The echo canceller alone: no gain control, noise suppression or filter changes the user's voice.
  // The lowest suppression keeps the most of the user's words while both sides talk (bench/echo),
  // and still takes the echo 25 dB and more down once the filter has converged.
  webrtc::EchoCancellation* echo = processing_->echo_cancellation();
  if (echo->enable_drift_compensation(false) != webrtc::AudioProcessing::kNoError ||
      echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) != webrtc::AudioProcessing::kNoError ||
      echo->Enable(true) != webrtc::AudioProcessing::kNoError)
    throw platform::AudioError("The echo canceller can't be set up.");
}

void EchoCanceller::step(const float* reference, float* capture) {
  const webrtc::StreamConfig mono(rate_, 1);
  const float* const reverse[] = {reference};
  float* const reverseOut[] = {reverseOut_.data()};
  float* const near[] = {capture};
  // A frame the module refuses keeps its samples; the next one is tried afresh.
  processing_->ProcessReverseStream(reverse, mono, mono, reverseOut);
  // Required before each frame: the delay found, when the module doesn't look for it itself.
  processing_->set_stream_delay_ms(options_.delayAgnostic ? 0 : std::min(hint_ * 10, kMostHintMs));
  processing_->ProcessStream(near, mono, mono, near);
}

const float* EchoCanceller::pastReference(uint64_t frame, uint64_t before) const {
  if (frame < before) return silence_.data();
  return pastReference_.data() + ((frame - before) % kReferenceFrames) * frame_;
}

const float* EchoCanceller::pastCapture(uint64_t frame) const {
  return pastCapture_.data() + (frame % kRelearnFrames) * frame_;
}

void EchoCanceller::stepLinear(uint64_t frame, const float* capture, float* out) {
  linear_.process(pastReference(frame, uint64_t(hint_)), capture, out);
}

// The output for these frames was given out already; only what the filters learn is kept. The
// last frame run again is the one before this, so the module's own blocks are where they were.
void EchoCanceller::relearn(bool module) {
  linear_.reset();
  for (uint64_t frame = frames_ - pastFrames_; frame < frames_; ++frame) {
    const float* capture = pastCapture(frame);
    if (module) {
      std::copy_n(capture, frame_, scratch_.begin());
      step(pastReference(frame, 0), scratch_.data());
    }
    stepLinear(frame, capture, scratch_.data());
  }
}

bool EchoCanceller::echoShowsAt(uint32_t lag) {
  proof_.reset();
  notch_.reset();
  const auto delay = uint64_t(hintFor(lag));
  double heard = 0, left = 0;
  for (int pass = 1; pass <= kProofPasses; ++pass)
    for (uint64_t frame = frames_ - pastFrames_; frame < frames_; ++frame) {
      const float* capture = pastCapture(frame);
      proof_.process(pastReference(frame, delay), capture, scratch_.data());
      notch_.process(capture, notched_.data(), frame_);
      if (pass == kProofPasses && frame + kProofFrames >= frames_)
        heard += energy(notched_.data(), frame_), left += energy(scratch_.data(), frame_);
    }
  return heard > kProofGain * left;
}

void EchoCanceller::remember(const float* reference, const float* capture) {
  std::copy_n(reference, frame_, pastReference_.begin() + long((frames_ % kReferenceFrames) * frame_));
  std::copy_n(capture, frame_, pastCapture_.begin() + long((frames_ % kRelearnFrames) * frame_));
  pastFrames_ = std::min(pastFrames_ + 1, kRelearnFrames);
}

void EchoCanceller::process(const float* reference, float* capture) {
  delay_.add(reference, capture);
  if (const auto likely = delay_.likely(); likely && echoShowsAt(*likely)) delay_.confirm(*likely);
  std::copy_n(capture, frame_, raw_.end() - frame_);
  // The linear filter runs only while there is an echo: from where one is found, it learns what
  // was heard before, as the module does wherever its hint moves.
  if (const auto lag = delay_.lag()) {
    const int hint = hintFor(*lag);
    const bool moved = std::abs(hint - hint_) > kSlack;
    if (moved) hint_ = hint;
    if (moved || !linearRuns_) {
      learntFrom_ = frames_;
      // What the filter showed of the echo where it was before says nothing of it here.
      linearHeard_ = linearMissed_ = 0;
      linearCounted_ = 0;
      linearBest_.fill(0);
      if (options_.relearn)
        relearn(moved);
      else
        linear_.reset();
    }
    linearRuns_ = true;
  } else {
    linearRuns_ = false;
  }
  // Remembered first: the linear filter's reference may be this very frame's.
  remember(reference, capture);
  if (energy(reference, frame_) > kNoReference) referenceSounded_ = frames_;
  if (linearRuns_)
    stepLinear(frames_, capture, linearOut_.data() + linearOut_.size() - frame_);
  else
    std::copy_n(capture, frame_, linearOut_.end() - frame_);
  step(reference, capture);
  // The module's output kept most of what the microphone heard: the user talks, and its
  // suppressor, which can't take the echo out of the user's voice, would take the voice apart.
  const double heard = energy(raw_.data(), frame_);
  lateNotch_.process(raw_.data(), lateNotched_.data(), frame_);
  // Told by bands, the user talks from the second frame in a row that shows a voice: a frame
  // alone is more often the filters' slip than a word.
  const double kept = energy(capture, frame_);  // what the module's output kept of it
  if (linearRuns_ && frames_ > talkUntil_ && heard > kTalkFloor && kept * kTalkKept < heard) {
    linearHeard_ += energy(lateNotched_.data(), frame_);
    linearMissed_ += energy(linearOut_.data(), frame_);
    if (++linearCounted_ % kLinearBlock == 0) {
      linearBest_[(linearCounted_ / kLinearBlock) % linearBest_.size()] = linearHeard_ / std::max(linearMissed_, 1e-30);
      linearHeard_ = linearMissed_ = 0;
    }
  }
  const bool linearHolds = *std::max_element(linearBest_.begin(), linearBest_.end()) > kLinearHolds;
  const double moduleWeight =
      frames_ - learntFrom_ < kLinearLearns || !linearHolds ? kLearningModuleWeight : kModuleWeight;
  nearFrames_ = linearRuns_ && nearEnd_.process(lateNotched_.data(), linearOut_.data(), capture, moduleWeight)
                    ? nearFrames_ + 1
                    : 0;
  if (options_.detectNearEnd ? nearFrames_ >= kNearFrames : heard > kTalkFloor && kept * kTalkKept > heard)
    talkUntil_ = frames_ + kTalkHeld;
  ++frames_;
  // Until an echo is found, the microphone as it was, as late as the module's output (the module
  // learns all the same): cleaned before, the user's first words over a call without echo (a
  // headset) were taken apart by the unconverged module. While the user talks, the linear filter's
  // output, as late: it takes the echo from under the voice, which the microphone as heard kept
  // (twelve sentences said over the far end: 8.2 to 12.8 % WER, against 19.2 to 26.7 % as heard
  // and 10.2 % without echo; bench/echo/double_talk.py); where the call had no sound over the
  // filter's reach, the microphone as heard.
  const bool noEcho = !delay_.lag(), talks = frames_ <= talkUntil_;
  const bool echoUnder = referenceSounded_ && *referenceSounded_ + uint64_t(hint_) + kLinearTailMs / 10 >= frames_;
  float gain = 1;
  if (options_.passUntilFound && noEcho)
    std::copy_n(raw_.begin(), frame_, capture);
  else if (options_.passWhileTheUserTalks && talks)
    std::copy_n((options_.linearWhileTheUserTalks && echoUnder ? linearOut_ : raw_).begin(), frame_, capture);
  else if (options_.suppressResidual && echoUnder && !talks)
    gain = kResidualGain;
  // The gain moves over a frame, so that the user's first sound after the echo isn't clicked in.
  if (gain != 1 || residualGain_ != 1)
    for (uint32_t i = 0; i < frame_; ++i)
      capture[i] *= residualGain_ + (gain - residualGain_) * float(i + 1) / float(frame_);
  residualGain_ = gain;
  std::copy(raw_.begin() + frame_, raw_.end(), raw_.begin());
  std::copy(linearOut_.begin() + frame_, linearOut_.end(), linearOut_.begin());
  decide(reference);
}

void EchoCanceller::decide(const float* reference) {
  verdict_ = Verdict::clean;
  if (decided_) return;
  if (energy(reference, frame_) > kCallSound) {
    if (!firstSound_) firstSound_ = frames_;
    ++soundFrames_;
  }
  if (delay_.lag()) {
    decided_ = true;
    verdict_ = Verdict::echoed;
  } else if (firstSound_ && (soundFrames_ >= kUndecidedSound || frames_ - *firstSound_ >= kMostUndecided)) {
    decided_ = true;
  } else if (firstSound_) {
    verdict_ = Verdict::undecided;
  }
}

}  // namespace webrtc_audio

namespace platform {

std::unique_ptr<EchoCanceller> makeEchoCanceller(double sampleRate) {
  try {
    return std::make_unique<webrtc_audio::EchoCanceller>(int(sampleRate), webrtc_audio::Options{});
  } catch (const AudioError&) {
    return nullptr;
  }
}

}  // namespace platform
