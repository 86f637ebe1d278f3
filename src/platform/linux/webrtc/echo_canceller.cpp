#include "platform/linux/webrtc/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <string>

#include "platform/audio.h"

namespace webrtc_audio {

namespace {

// How late the module's output is (its legacy canceller works on blocks of its own).
constexpr uint32_t kLatency = 112;
// Frames by which the delay found may move before the module is told.
constexpr uint32_t kSlack = 2;

}  // namespace

void AudioProcessingDeleter::operator()(webrtc::AudioProcessing* processing) const { delete processing; }

EchoCanceller::EchoCanceller(int sampleRate, Options options)
    : options_(options), rate_(sampleRate), frame_(uint32_t(sampleRate / 100)), reverseOut_(frame_),
      delay_(frame_, 60, 300), raw_(kLatency + frame_, 0.0f) {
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
  delay_.add(reference, capture);
  std::copy_n(capture, frame_, raw_.end() - frame_);
  // Required before each frame: the delay found, when the module doesn't look for it itself. Each
  // new hint moves what the filter learnt, so one within a few frames of the last is not given.
  if (delay_.lag() && (*delay_.lag() + kSlack < hint_ || *delay_.lag() > hint_ + kSlack)) hint_ = *delay_.lag();
  // A frame the module refuses keeps its samples; the next one is tried afresh.
  processing_->ProcessReverseStream(reverse, mono, mono, reverseOut);
  processing_->set_stream_delay_ms(options_.delayAgnostic ? 0 : int(hint_) * 10);
  processing_->ProcessStream(near, mono, mono, near);
  // Until an echo is found, the microphone as it was, as late as the module's output would be.
  if (options_.passUntilFound && !delay_.lag()) std::copy_n(raw_.begin(), frame_, capture);
  std::copy(raw_.begin() + frame_, raw_.end(), raw_.begin());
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
