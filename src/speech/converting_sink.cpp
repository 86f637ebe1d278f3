// Apart from convert(), so that what only converts links without a converter backend.
#include "speech/buffer_conversion.h"

namespace speech {

std::unique_ptr<platform::AudioConverter> downmixingConverter(const platform::AudioFormat& from,
                                                              const platform::AudioFormat& to) {
  auto converter = platform::makeConverter(from, to);
  if (converter) converter->setDownmix(true);
  return converter;
}

ConvertingSink convertingInto(const platform::AudioFormat& from, const platform::AudioFormat& to, BufferSink sink) {
  // Shared because both functions returned below use this one converter, and because std::function
  // needs callables that can be copied.
  std::shared_ptr<platform::AudioConverter> converter = downmixingConverter(from, to);
  if (!converter) return {};
  auto shared = std::make_shared<const BufferSink>(std::move(sink));
  return {[converter, shared](const platform::PCMBuffer& buffer) {
            // Declared outside the call so that samples placed in it live until the conversion is
            // over. A null sound skips the conversion and the buffer is dropped.
            std::unique_ptr<platform::PCMBuffer> finite;
            const auto* sound = platform::withFiniteSamples(buffer, finite);
            auto converted = sound ? convert(*sound, *converter) : nullptr;
            if (converted && *shared) (*shared)(*converted);
          },
          [converter, shared] {
            // This ends the converter's stream, and nothing here locks, so the source must have
            // stopped calling the sink first.
            auto rest = convertRest(*converter);
            if (rest && *shared) (*shared)(*rest);
          }};
}

}  // namespace speech
