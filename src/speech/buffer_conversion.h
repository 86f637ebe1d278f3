#pragma once
#include <memory>

#include "platform/audio.h"

namespace speech {

// Pushes one buffer through a stream's converter; none when nothing came out (the caller drops it).
std::unique_ptr<platform::PCMBuffer> convert(const platform::PCMBuffer& buffer, platform::AudioConverter& converter);

}  // namespace speech
