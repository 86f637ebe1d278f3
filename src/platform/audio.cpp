#include "platform/audio.h"

#include <new>

namespace platform {

std::optional<AudioFormat> formatFromStreamDescription(const StreamBasicDescription& d) {
  const bool isFloat32 =
      d.formatID == kFormatLinearPCM && (d.formatFlags & kFormatFlagIsFloat) != 0 && d.bitsPerChannel == 32;
  if (!isFloat32 || !(d.sampleRate > 0) || d.channelsPerFrame == 0) return std::nullopt;
  return AudioFormat{d.sampleRate, d.channelsPerFrame};
}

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
    for (uint32_t i = 0; i < list.frames; ++i) plane[i] = list.samples[size_t(i) * list.channels + c];
  }
  buffer->setFrameLength(list.frames);
  return buffer;
}

}  // namespace platform
