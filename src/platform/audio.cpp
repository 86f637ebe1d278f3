/*
 * Builds and fills the float buffers that carry sound, and checks what comes from outside before
 * it gets in. Buffers are made through `make`, which turns impossible formats and failed
 * allocations into null, so callers test one pointer.
 */
#include "platform/audio.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace platform {

std::optional<AudioFormat> formatFromStreamDescription(const StreamBasicDescription& d) {
  const bool isFloat32 =
      d.formatID == kFormatLinearPCM && (d.formatFlags & kFormatFlagIsFloat) != 0 && d.bitsPerChannel == 32;
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!isFloat32 || !(d.sampleRate > 0) || d.channelsPerFrame == 0) return std::nullopt;
  return AudioFormat{d.sampleRate, d.channelsPerFrame};
}

// Planes lie end to end: 2 channels of capacity 480 take 960 floats, channel 1 starting at 480.
// Widening to size_t first keeps the product from wrapping at 32 bits.
PCMBuffer::PCMBuffer(const AudioFormat& format, uint32_t capacity)
    : format_(format), capacity_(capacity), storage_(size_t(format.channelCount) * capacity, 0.0f) {}

std::unique_ptr<PCMBuffer> PCMBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  if (format.channelCount == 0 || !(format.sampleRate > 0)) return nullptr;
  try {
    return std::unique_ptr<PCMBuffer>(new PCMBuffer(format, frameCapacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

std::unique_ptr<PCMBuffer> PCMBuffer::fromBufferList(const AudioFormat& format, const AudioBufferList& list) {
  if (list.channels != format.channelCount || (list.samples == nullptr && list.frames > 0)) return nullptr;
  auto buffer = make(format, list.frames);
  if (!buffer) return nullptr;
  for (uint32_t c = 0; c < list.channels; ++c) {
    float* plane = buffer->floatChannelData(c);
    // Interleaved to planar: with 2 channels, frame 3 of channel 1 comes from sample 7.
    for (uint32_t i = 0; i < list.frames; ++i) plane[i] = list.samples[size_t(i) * list.channels + c];
  }
  buffer->setFrameLength(list.frames);
  buffer->setHeardUntil(list.heardUntil);
  return buffer;
}

// The result points to either `buffer` or `copy`, so both must outlive its use.
const PCMBuffer* withFiniteSamples(const PCMBuffer& buffer, std::unique_ptr<PCMBuffer>& copy) {
  const uint32_t channels = buffer.format().channelCount, length = buffer.frameLength();
  const auto finite = [length](const float* plane) {
    return std::all_of(plane, plane + length, [](float x) { return std::isfinite(x); });
  };
  bool allFinite = true;
  for (uint32_t c = 0; c < channels && allFinite; ++c) allFinite = finite(buffer.floatChannelData(c));
  if (allFinite) return &buffer;
  // The capacity is the filled length, which can be less than the original's.
  copy = PCMBuffer::make(buffer.format(), length);
  if (!copy) return nullptr;
  copy->setFrameLength(length);
  copy->setHeardUntil(buffer.heardUntil());
  for (uint32_t c = 0; c < channels; ++c) {
    const float* from = buffer.floatChannelData(c);
    std::transform(from, from + length, copy->floatChannelData(c), [](float x) { return std::isfinite(x) ? x : 0.0f; });
  }
  return copy.get();
}

}  // namespace platform
