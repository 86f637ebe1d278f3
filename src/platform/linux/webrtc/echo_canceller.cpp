#include "platform/linux/webrtc/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <string>

#include "platform/audio.h"

namespace webrtc_audio {

void AudioProcessingDeleter::operator()(webrtc::AudioProcessing* processing) const { delete processing; }

EchoCanceller::EchoCanceller(int sampleRate)
    : rate_(sampleRate), frame_(uint32_t(sampleRate / 100)), reverseOut_(frame_) {
  if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000)
    throw platform::AudioError("The echo canceller doesn't work at " + std::to_string(sampleRate) + " Hz.");
  // Both modes are read only at creation.
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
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
      echo->set_suppression_level(webrtc::EchoCancellation::kLowSuppression) !=
          webrtc::AudioProcessing::kNoError ||
      echo->Enable(true) != webrtc::AudioProcessing::kNoError)
    throw platform::AudioError("The echo canceller can't be set up.");
}

void EchoCanceller::process(const float* reference, float* capture) {
  const webrtc::StreamConfig mono(rate_, 1);
  const float* const reverse[] = {reference};
  float* const reverseOut[] = {reverseOut_.data()};
  float* const near[] = {capture};
  // A frame the module refuses keeps its samples; the next one is tried afresh.
  processing_->ProcessReverseStream(reverse, mono, mono, reverseOut);
  // Required before each frame; with the delay-agnostic mode only a starting hint.
  processing_->set_stream_delay_ms(0);
  processing_->ProcessStream(near, mono, mono, near);
}

}  // namespace webrtc_audio

namespace platform {

std::unique_ptr<EchoCanceller> makeEchoCanceller(double sampleRate) {
  try {
    return std::make_unique<webrtc_audio::EchoCanceller>(int(sampleRate));
  } catch (const AudioError&) {
    return nullptr;
  }
}

}  // namespace platform
