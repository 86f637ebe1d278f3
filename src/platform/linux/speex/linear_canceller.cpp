/*
 * Wraps Speex's 16-bit echo canceller in a float interface, one frame per call; filter and notch
 * both carry state between calls, so frames must come in order.
 */
#include "platform/linux/speex/linear_canceller.h"

#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/audio.h"

namespace speex_audio {

// The top stops at 32767/32768 because 1.0 would scale to 32768, one past int16_t; -1.0 fits
// exactly.
int16_t toPcm(float x) { return int16_t(std::lround(std::clamp(x, -1.0f, 32767.0f / 32768) * 32768)); }

void EchoStateDeleter::operator()(SpeexEchoState_* state) const { speex_echo_state_destroy(state); }

LinearCanceller::LinearCanceller(int sampleRate, uint32_t tailMs)
    : frame_(uint32_t(sampleRate / 100)), near_(frame_), far_(frame_), out_(frame_) {
  // A multiple of 100 keeps 10 ms a whole number of samples: 22050 Hz would need 220.5.
  if (sampleRate < 8000 || sampleRate > 48000 || sampleRate % 100 != 0)
    throw platform::AudioError("The echo canceller doesn't work at " + std::to_string(sampleRate) + " Hz.");
  // The tail is given in samples: 300 ms at 16000 Hz is 4800, beside a frame of 160.
  echo_.reset(speex_echo_state_init(int(frame_), int(tailMs) * sampleRate / 1000));
  if (!echo_) throw platform::AudioError("The echo canceller can't be made.");
  int rate = sampleRate;
  // Speex assumes 8000 Hz until told otherwise.
  speex_echo_ctl(echo_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
}

// Both inputs are copied before `out` is written, so `out` may be `capture` itself.
void LinearCanceller::process(const float* reference, const float* capture, float* out) {
  for (uint32_t i = 0; i < frame_; ++i) near_[i] = toPcm(capture[i]), far_[i] = toPcm(reference[i]);
  speex_echo_cancellation(echo_.get(), near_.data(), far_.data(), out_.data());
  for (uint32_t i = 0; i < frame_; ++i) out[i] = float(out_[i]) / 32768;
}

// Speex's radius for each range of rates, and its filter (mdf.c, filter_dc_notch16).
LowEndNotch::LowEndNotch(int sampleRate) : radius_(sampleRate < 12000 ? 0.9 : sampleRate < 24000 ? 0.982 : 0.992) {}

void LowEndNotch::process(const float* in, float* out, uint32_t n) {
  const double den2 = radius_ * radius_ + 0.7 * (1 - radius_) * (1 - radius_);
  for (uint32_t i = 0; i < n; ++i) {
    // A constant input settles at memory_[0] = -x, so y goes to zero.
    const double x = in[i], y = memory_[0] + x;
    memory_[0] = memory_[1] + 2 * (-x + radius_ * y);
    memory_[1] = x - den2 * y;
    out[i] = float(radius_ * y);
  }
}

// The handle survives, so pointers from state() stay valid.
void LinearCanceller::reset() { speex_echo_state_reset(echo_.get()); }

}  // namespace speex_audio
