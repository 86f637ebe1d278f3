// Format conversion with libswresample. One SwrContext lives as long as the converter, so its filter
// history carries from one call to the next and a stream converts without seams.

#include <climits>
#include <cmath>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace platform {

namespace {

using namespace ffmpeg;

// libswresample handles at most this many channels.
constexpr uint32_t kMaxChannels = 64;

bool convertible(const AudioFormat& format) {
  return std::isfinite(format.sampleRate) && format.sampleRate >= 1 && format.sampleRate <= INT_MAX &&
         format.channelCount > 0 && format.channelCount <= kMaxChannels;
}

int wholeRate(double rate) { return int(std::lround(rate)); }

class SwrConverter final : public AudioConverter {
 public:
  SwrConverter(const AudioFormat& from, const AudioFormat& to)
      : from_(from), to_(to), inPlanes_(from.channelCount), outPlanes_(to.channelCount) {}

  // False when libswresample refuses the formats.
  bool start() {
    resampler_ = build();
    return resampler_ != nullptr;
  }

  const AudioFormat& inputFormat() const override { return from_; }
  const AudioFormat& outputFormat() const override { return to_; }

  void setDownmix(bool downmix) override {
    if (downmix == downmix_) return;
    downmix_ = downmix;
    // Only a mono output from several channels mixes differently; the new weights need a new
    // context (libswresample takes a matrix only before it starts).
    if (to_.channelCount == 1 && from_.channelCount > 1) {
      resampler_ = build();
      ended_ = false;
    }
  }

  ConverterOutputStatus convert(PCMBuffer& output, std::string& error, const InputBlock& input) override {
    output.setFrameLength(0);
    if (!(output.format() == to_)) {
      error = "the output buffer is not in the converter's output format";
      return ConverterOutputStatus::error;
    }
    if (!resampler_) {
      error = "the converter could not be set up";
      return ConverterOutputStatus::error;
    }
    const int capacity = int(std::min<uint32_t>(output.frameCapacity(), INT_MAX));
    int produced = 0;
    auto outputAt = [&] {
      for (uint32_t c = 0; c < to_.channelCount; ++c)
        outPlanes_[c] = reinterpret_cast<uint8_t*>(output.floatChannelData(c) + produced);
      return outPlanes_.data();
    };
    auto failed = [&](int code) {
      error = errorString(code);
      return ConverterOutputStatus::error;
    };

    for (;;) {
      // First what the resampler holds already: input beyond the last output's room, or after the
      // end of the stream its tail (a null input drains; an empty one does not).
      const int held = swr_convert(resampler_.get(), outputAt(), capacity - produced, ended_ ? nullptr : noInput(), 0);
      if (held < 0) return failed(held);
      produced += held;
      output.setFrameLength(uint32_t(produced));
      if (produced == capacity) return ConverterOutputStatus::haveData;
      if (ended_) return ConverterOutputStatus::endOfStream;

      auto status = ConverterInputStatus::noDataNow;
      const PCMBuffer* buffer = input(framesWanted(capacity - produced), status);
      if (status == ConverterInputStatus::endOfStream) {
        ended_ = true;
        continue;
      }
      if (status != ConverterInputStatus::haveData) return ConverterOutputStatus::inputRanDry;
      if (buffer == nullptr) {
        error = "the input gave no buffer with its data";
        return ConverterOutputStatus::error;
      }
      if (!(buffer->format() == from_)) {
        error = "the input buffer is not in the converter's input format";
        return ConverterOutputStatus::error;
      }
      for (uint32_t c = 0; c < from_.channelCount; ++c)
        inPlanes_[c] = reinterpret_cast<const uint8_t*>(buffer->floatChannelData(c));
      // What doesn't fit the output stays buffered inside the resampler for the next round.
      const int made = swr_convert(resampler_.get(), outputAt(), capacity - produced, inPlanes_.data(),
                                   int(std::min<uint32_t>(buffer->frameLength(), INT_MAX)));
      if (made < 0) return failed(made);
      produced += made;
      output.setFrameLength(uint32_t(produced));
    }
  }

 private:
  ResamplerPtr build() const {
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    av_channel_layout_default(&inLayout, int(from_.channelCount));
    av_channel_layout_default(&outLayout, int(to_.channelCount));
    SwrContext* raw = nullptr;
    const int made = swr_alloc_set_opts2(&raw, &outLayout, AV_SAMPLE_FMT_FLTP, wholeRate(to_.sampleRate), &inLayout,
                                         AV_SAMPLE_FMT_FLTP, wholeRate(from_.sampleRate), 0, nullptr);
    ResamplerPtr resampler(raw);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (made < 0 || !resampler) return nullptr;
    if (from_.channelCount != to_.channelCount) {
      const auto matrix = channelWeights();
      if (swr_set_matrix(resampler.get(), matrix.data(), int(from_.channelCount)) < 0) return nullptr;
    }
    if (swr_init(resampler.get()) < 0) return nullptr;
    return resampler;
  }

  // Our own channel mapping instead of libswresample's layout-based one: with downmix into mono every
  // channel weighs the same (a stereo file with the same sound twice keeps its level); otherwise an
  // output channel takes the input channel of its number, and channels the input lacks repeat the
  // input's in turn (mono is duplicated).
  std::vector<double> channelWeights() const {
    const uint32_t in = from_.channelCount;
    const uint32_t out = to_.channelCount;
    std::vector<double> weights(size_t(in) * out, 0.0);
    if (downmix_ && out == 1) {
      for (uint32_t i = 0; i < in; ++i) weights[i] = 1.0 / in;
    } else {
      for (uint32_t o = 0; o < out; ++o) weights[size_t(o) * in + o % in] = 1.0;
    }
    return weights;
  }

  // Input frames that would about fill `frames` of output.
  uint32_t framesWanted(int frames) const {
    const double wanted = std::ceil(double(frames) * from_.sampleRate / to_.sampleRate);
    return wanted < 1 ? 1 : wanted > double(UINT32_MAX) ? UINT32_MAX : uint32_t(wanted);
  }

  // Valid plane pointers with no frames: asks for held output without draining.
  const uint8_t** noInput() {
    for (auto& plane : inPlanes_) plane = reinterpret_cast<const uint8_t*>(&silence_);
    return inPlanes_.data();
  }

  AudioFormat from_;
  AudioFormat to_;
  bool downmix_ = false;
  bool ended_ = false;
  ResamplerPtr resampler_;
  std::vector<const uint8_t*> inPlanes_;
  std::vector<uint8_t*> outPlanes_;
  float silence_ = 0;
};

}  // namespace

std::unique_ptr<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to) {
  ffmpeg::silenceLogging();
  if (!convertible(from) || !convertible(to)) return nullptr;
  auto converter = std::make_unique<SwrConverter>(from, to);
  if (!converter->start()) return nullptr;
  return converter;
}

}  // namespace platform
