#include "platform/linux/webrtc/voice_detector.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <stdexcept>

namespace webrtc_audio {

namespace {

class WebRtcVoiceDetector final : public VoiceDetector {
 public:
  WebRtcVoiceDetector() : processing_(webrtc::AudioProcessing::Create()) {
    if (!processing_) throw std::runtime_error("the voice detector can't be created");
    // Only the detector: nothing else changes the sound it judges. Its most lenient
    // setting, which clips the least speech (the lower ones lost word onsets and soft
    // syllables in noise); what it lets through of noise is taken out after it.
    webrtc::VoiceDetection* detection = processing_->voice_detection();
    if (detection->Enable(true) != webrtc::AudioProcessing::kNoError ||
        detection->set_likelihood(webrtc::VoiceDetection::kHighLikelihood) != webrtc::AudioProcessing::kNoError ||
        detection->set_frame_size_ms(10) != webrtc::AudioProcessing::kNoError)
      throw std::runtime_error("the voice detector can't be set up");
    frame_.reserve(kFrame);
    output_.resize(kFrame);
  }

  void push(std::span<const float> samples, std::vector<std::uint8_t>& voiced) override {
    while (!samples.empty()) {
      const std::size_t take = std::min(samples.size(), kFrame - frame_.size());
      frame_.insert(frame_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
      samples = samples.subspan(take);
      if (frame_.size() < kFrame) return;
      const float* in = frame_.data();
      float* out = output_.data();
      const int status = processing_->ProcessStream(&in, kFrame, kSampleRate, webrtc::AudioProcessing::kMono,
                                                    kSampleRate, webrtc::AudioProcessing::kMono, &out);
      voiced.push_back(status == webrtc::AudioProcessing::kNoError &&
                       processing_->voice_detection()->stream_has_voice());
      frame_.clear();
    }
  }

  void reset() override {
    frame_.clear();
    processing_->Initialize();
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> processing_;
  std::vector<float> frame_;   // less than one frame, waiting for the rest
  std::vector<float> output_;  // the processed frame, not used
};

}  // namespace

std::unique_ptr<VoiceDetector> makeVoiceDetector() { return std::make_unique<WebRtcVoiceDetector>(); }

}  // namespace webrtc_audio
