// The converter the analyzer asks for, in the test binary: the product's comes from the FFmpeg
// backend. This one reduces the rate by a whole factor (mean of each group of frames) and the
// channels to one (their mean, or the first), which is exact for the sound upsampledStereo makes.

#include <cmath>
#include <memory>
#include <vector>

#include "platform/audio.h"

namespace platform {
namespace {

class DecimatingConverter final : public AudioConverter {
 public:
  DecimatingConverter(const AudioFormat& from, const AudioFormat& to, uint32_t factor)
      : from_(from), to_(to), factor_(factor) {}

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }
  void setDownmix(bool downmix) override { downmix_ = downmix; }

  ConverterOutputStatus convert(PCMBuffer& output, std::string& error, const InputBlock& input) override {
    if (!(output.format() == to_)) {
      error = "the output buffer is not in the output format";
      return ConverterOutputStatus::error;
    }
    uint32_t written = 0;
    float* out = output.floatChannelData(0);
    auto done = [&](ConverterOutputStatus status) {
      output.setFrameLength(written);
      return status;
    };
    while (written < output.frameCapacity()) {
      if (pending_ == nullptr || offset_ >= pending_->frameLength()) {
        ConverterInputStatus status = ConverterInputStatus::noDataNow;
        pending_ = input((output.frameCapacity() - written) * factor_, status);
        offset_ = 0;
        if (status == ConverterInputStatus::endOfStream) return done(ConverterOutputStatus::endOfStream);
        if (status != ConverterInputStatus::haveData || pending_ == nullptr) {
          pending_ = nullptr;
          return done(ConverterOutputStatus::inputRanDry);
        }
        continue;
      }
      const uint32_t channels = downmix_ ? from_.channelCount : 1;
      float frame = 0;
      for (uint32_t c = 0; c < channels; ++c) frame += pending_->floatChannelData(c)[offset_];
      group_ += frame / float(channels);
      ++offset_;
      if (++grouped_ == factor_) {
        out[written++] = group_ / float(factor_);
        group_ = 0;
        grouped_ = 0;
      }
    }
    return done(ConverterOutputStatus::haveData);
  }

 private:
  AudioFormat from_, to_;
  uint32_t factor_;
  bool downmix_ = false;
  const PCMBuffer* pending_ = nullptr;
  uint32_t offset_ = 0;
  float group_ = 0;
  uint32_t grouped_ = 0;
};

}  // namespace

std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) {
  if (from.channelCount == 0 || to.channelCount != 1 || !(to.sampleRate > 0)) return nullptr;
  const double factor = from.sampleRate / to.sampleRate;
  if (factor < 1 || factor != std::floor(factor)) return nullptr;
  return std::make_unique<DecimatingConverter>(from, to, uint32_t(factor));
}

}  // namespace platform
