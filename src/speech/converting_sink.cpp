// Apart from convert(), so that what only converts links without a converter backend.
#include "speech/buffer_conversion.h"

namespace speech {

BufferSink convertingInto(const platform::AudioFormat& from, const platform::AudioFormat& to, BufferSink sink) {
  std::shared_ptr<platform::AudioConverter> converter = platform::makeConverter(from, to);
  if (!converter) return {};
  converter->setDownmix(true);
  return [converter, sink = std::move(sink)](const platform::PCMBuffer& buffer) {
    auto converted = convert(buffer, *converter);
    if (converted && sink) sink(*converted);
  };
}

}  // namespace speech
