#pragma once
#include <functional>
#include <memory>

#include "platform/audio.h"

namespace speech {

// Pushes one buffer through a stream's converter; none when nothing came out (the caller drops it).
std::unique_ptr<platform::PCMBuffer> convert(const platform::PCMBuffer& buffer, platform::AudioConverter& converter);
// At the end of a stream: what the converter still holds (a resampler's last frames), or none. The
// converter takes no more input after it.
std::unique_ptr<platform::PCMBuffer> convertRest(platform::AudioConverter& converter);

using BufferSink = std::function<void(const platform::PCMBuffer&)>;

// A converter from `from` to `to` that mixes the channels down, as every source's is; none when
// it can't be had.
std::unique_ptr<platform::AudioConverter> downmixingConverter(const platform::AudioFormat& from,
                                                              const platform::AudioFormat& to);

// What a live source hands its buffers in `from` to: each, its samples that are not finite made
// silence, is converted to `to` (downmixed), on one converter so the stream has no seams, and what
// came out goes to `sink` (a buffer that gives nothing, or an empty sink, drops it). Once the
// source has stopped, `finish` passes on what the converter still holds. Both empty when no
// converter can be had.
struct ConvertingSink {
  BufferSink sink;
  std::function<void()> finish;
};
ConvertingSink convertingInto(const platform::AudioFormat& from, const platform::AudioFormat& to, BufferSink sink);

}  // namespace speech
