#include "speex_canceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/audio.h"

namespace speex_audio {

namespace {

// Echoes found up to 0.6 s late; the filter starts a little before the lag found, which has one
// frame's resolution, and covers the room's tail after it.
constexpr uint32_t kMaxLagMs = 600, kMarginFrames = 2, kTailMs = 300;

int16_t toPcm(float x) { return int16_t(std::lround(std::clamp(x, -1.0f, 32767.0f / 32768) * 32768)); }

}  // namespace

void EchoStateDeleter::operator()(SpeexEchoState_* state) const { speex_echo_state_destroy(state); }
void PreprocessStateDeleter::operator()(SpeexPreprocessState_* state) const { speex_preprocess_state_destroy(state); }

EchoCanceller::EchoCanceller(int sampleRate)
    : frame_(uint32_t(sampleRate / 100)),
      maxLag_(kMaxLagMs / 10),
      delay_(frame_, kMaxLagMs / 10, 300),
      history_((maxLag_ + 1) * frame_, 0.0f),
      near_(frame_),
      far_(frame_),
      out_(frame_) {
  if (sampleRate < 8000 || sampleRate > 48000 || sampleRate % 100 != 0)
    throw platform::AudioError("The echo canceller doesn't work at " + std::to_string(sampleRate) + " Hz.");
  const int tail = int(kTailMs) * sampleRate / 1000;
  echo_.reset(speex_echo_state_init(int(frame_), tail));
  if (!echo_) throw platform::AudioError("The echo canceller can't be made.");
  int rate = sampleRate;
  speex_echo_ctl(echo_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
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
  speex_preprocess_ctl(preprocess_.get(), SPEEX_PREPROCESS_SET_ECHO_STATE, echo_.get());
}

void EchoCanceller::process(const float* reference, float* capture) {
  delay_.add(reference, capture);
  std::copy(history_.begin() + frame_, history_.end(), history_.begin());
  std::copy_n(reference, frame_, history_.end() - frame_);
  if (delay_.lag()) {
    const uint32_t shift = *delay_.lag() > kMarginFrames ? *delay_.lag() - kMarginFrames : 0;
    // A new delay makes what the filter learnt wrong.
    if (shift != shift_) speex_echo_state_reset(echo_.get());
    shift_ = shift;
  }
  const float* far = history_.data() + (maxLag_ - shift_) * frame_;
  for (uint32_t i = 0; i < frame_; ++i) near_[i] = toPcm(capture[i]), far_[i] = toPcm(far[i]);
  speex_echo_cancellation(echo_.get(), near_.data(), far_.data(), out_.data());
  speex_preprocess_run(preprocess_.get(), out_.data());
  for (uint32_t i = 0; i < frame_; ++i) capture[i] = float(out_[i]) / 32768;
}

}  // namespace speex_audio
