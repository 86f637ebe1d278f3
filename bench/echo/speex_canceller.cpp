#include "speex_canceller.h"

#include <speex/speex_preprocess.h>

#include "platform/audio.h"

namespace speex_audio {

namespace {

// Echoes found up to 0.6 s late; the filter starts a little before the lag found, which has one
// frame's resolution, and covers the room's tail after it.
constexpr uint32_t kMaxLagMs = 600, kMarginFrames = 2, kTailMs = 300;

}  // namespace

void PreprocessStateDeleter::operator()(SpeexPreprocessState_* state) const { speex_preprocess_state_destroy(state); }

EchoCanceller::EchoCanceller(int sampleRate, bool suppress)
    : frame_(uint32_t(sampleRate / 100)),
      maxLag_(kMaxLagMs / 10),
      linear_(sampleRate, kTailMs),
      delay_(frame_, kMaxLagMs / 10, 300),
      history_((maxLag_ + 1) * frame_, 0.0f),
      out_(frame_) {
  if (!suppress) return;
  preprocess_.reset(speex_preprocess_state_init(int(frame_), sampleRate));
  if (!preprocess_) throw platform::AudioError("The echo canceller can't be made.");
  // The residual echo's suppression alone: the preprocessor only suppresses with its denoiser
  // on, so that is on at 0 dB (no noise taken out); no gain control, voice detection or
  // dereverberation changes the user's voice.
  int off = 0, on = 1, noNoiseSuppression = 0;
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noNoiseSuppression);
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_VAD, &off);
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, linear_.state());
}

void EchoCanceller::process(const float* reference, float* capture) {
  delay_.add(reference, capture);
  std::copy(history_.begin() + frame_, history_.end(), history_.begin());
  std::copy_n(reference, frame_, history_.end() - frame_);
  if (delay_.lag()) {
    const uint32_t shift = *delay_.lag() > kMarginFrames ? *delay_.lag() - kMarginFrames : 0;
    // A new delay makes what the filter learnt wrong.
    if (shift != shift_) linear_.reset();
    shift_ = shift;
  }
  linear_.process(history_.data() + (maxLag_ - shift_) * frame_, capture, capture);
  if (!preprocess_) return;
  for (uint32_t i = 0; i < frame_; ++i) out_[i] = toPcm(capture[i]);
  speex_preprocess_run(preprocess_.get(), out_.data());
  for (uint32_t i = 0; i < frame_; ++i) capture[i] = float(out_[i]) / 32768;
}

}  // namespace speex_audio
