/*
 * Runs sound through a converter that the caller owns and that keeps its state from one call to
 * the next, so each stream needs its own. convert hands in one buffer and leaves the stream open,
 * while convertRest declares the end and collects what is left, so it comes last. Both return null
 * on an error or when no frames came out.
 */
#include "speech/buffer_conversion.h"

#include <cmath>
#include <limits>

namespace speech {

std::unique_ptr<platform::PCMBuffer> convert(const platform::PCMBuffer& buffer, platform::AudioConverter& converter) {
  const double ratio = converter.outputFormat().sampleRate / converter.inputFormat().sampleRate;
  // For 4096 frames from 48000 to 16000 the product is 1365.33, cut to 1365, and the output gets
  // room for 1429.
  const double frames = std::trunc(ratio * double(buffer.frameLength()));
  constexpr double kMaxCapacity = double(std::numeric_limits<uint32_t>::max()) - 64;
  // A zero input rate gives infinity or NaN, and casting such a value to uint32_t is undefined.
  // The limit also keeps the added 64 from wrapping round.
  if (!std::isfinite(frames) || frames < 0 || frames > kMaxCapacity) return nullptr;

  auto output = platform::PCMBuffer::make(converter.outputFormat(), uint32_t(frames) + 64);
  if (!output) return nullptr;

  bool handedOver = false;
  std::string error;
  const auto status = converter.convert(
      *output, error, [&](uint32_t, platform::ConverterInputStatus& inputStatus) -> const platform::PCMBuffer* {
        // The converter may ask again within one call. Answering noDataNow keeps the samples from
        // going in twice and, unlike endOfStream, lets the next buffer follow.
        if (handedOver) {
          inputStatus = platform::ConverterInputStatus::noDataNow;
          return nullptr;
        }
        handedOver = true;
        inputStatus = platform::ConverterInputStatus::haveData;
        return &buffer;
      });
  if (status == platform::ConverterOutputStatus::error || output->frameLength() == 0) return nullptr;
  // What the resampler holds back is a millisecond or two: the output ends where its input did.
  output->setHeardUntil(buffer.heardUntil());
  return output;
}

std::unique_ptr<platform::PCMBuffer> convertRest(platform::AudioConverter& converter) {
  // A resampler holds a few dozen frames at most.
  auto output = platform::PCMBuffer::make(converter.outputFormat(), 1024);
  if (!output) return nullptr;
  std::string error;
  const auto status = converter.convert(
      *output, error, [](uint32_t, platform::ConverterInputStatus& inputStatus) -> const platform::PCMBuffer* {
        inputStatus = platform::ConverterInputStatus::endOfStream;
        return nullptr;
      });
  if (status == platform::ConverterOutputStatus::error || output->frameLength() == 0) return nullptr;
  return output;
}

}  // namespace speech
