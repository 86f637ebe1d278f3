#pragma once

// The tests' WAV files as the model takes them: mono float samples (mixed down) with their rate.
#include <filesystem>
#include <vector>

#include "support/wav.h"

namespace whisper::test {

struct Wav {
  int rate = 0;
  std::vector<float> samples;
  double seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0; }
};

inline Wav readWav(const std::filesystem::path& path) {
  const auto sound = testing_support::readWav(path);
  return {static_cast<int>(sound.rate), testing_support::mixedDown(sound)};
}

}  // namespace whisper::test
