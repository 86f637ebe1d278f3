/*
 * Prepares sound for the tests as planes of float samples and reads the reference transcripts that
 * go with the recordings. Recordings are loaded, then cut, joined or upsampled in memory. The
 * result reaches an analyzer either through MemorySoundFile, which copies out the next frames on
 * each read, or as a ready list of buffers. Joining, upsampling and level measurement use the
 * first channel only.
 */
#include "pocketsphinx/sound.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>

#include "support/wav.h"

namespace pocketsphinx_test {

Sound readWav(const std::filesystem::path& path) {
  auto file = testing_support::readWav(path);
  Sound sound;
  sound.rate = file.rate;
  sound.channels = std::move(file.channels);
  return sound;
}

void writeWav(const std::filesystem::path& path, const Sound& sound) {
  std::vector<int16_t> samples;
  samples.reserve(sound.frames() * sound.channels.size());
  // Frames outside, channels inside, which interleaves the samples. Full scale 1.0 would become
  // 32768, one more than int16_t holds, so the clamp stops at 32767.
  for (size_t i = 0; i < sound.frames(); ++i)
    for (const auto& plane : sound.channels)
      samples.push_back(int16_t(std::lrint(std::clamp(plane[i] * 32768.0f, -32768.0f, 32767.0f))));
  testing_support::writeWav(path, uint32_t(sound.rate), uint16_t(sound.channels.size()), samples);
}

Sound quietNoise(double seconds, uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.0005f);
  Sound sound;
  sound.channels[0].resize(size_t(seconds * sound.rate));
  // Rounding to whole 16-bit steps lets the noise pass through writeWav unchanged, so a written
  // file and the sound in memory hold the same samples.
  for (float& s : sound.channels[0]) s = std::round(noise(random) * 32768.0f) / 32768.0f;
  return sound;
}

Sound upsampledStereo(const Sound& sound, int factor) {
  Sound out;
  out.rate = sound.rate * factor;
  std::vector<float> plane;
  plane.reserve(sound.frames() * size_t(factor));
  for (float s : sound.channels[0]) plane.insert(plane.end(), size_t(factor), s);
  out.channels = {plane, plane};
  return out;
}

Sound cut(const Sound& sound, double seconds) {
  Sound out = sound;
  // Without the min, resize would pad a shorter sound with zeros.
  for (auto& plane : out.channels) plane.resize(std::min(plane.size(), size_t(seconds * sound.rate)));
  return out;
}

Joined joinWithGaps(const std::vector<Sound>& pieces, double gap) {
  Joined joined;
  uint32_t seed = 1;
  for (const Sound& piece : pieces) {
    auto& whole = joined.sound.channels[0];
    // The pieces must be at the default 16000 Hz, since their own rate isn't looked at. Two pieces
    // of 2 s with a gap of 1.5 give the spans 0 to 2 and 3.5 to 5.5.
    const double start = joined.sound.seconds();
    whole.insert(whole.end(), piece.channels[0].begin(), piece.channels[0].end());
    joined.parts.push_back({start, joined.sound.seconds()});
    const Sound quiet = quietNoise(gap, seed++);
    whole.insert(whole.end(), quiet.channels[0].begin(), quiet.channels[0].end());
  }
  return joined;
}

double rms(const Sound& sound, double start, double end) {
  const auto& plane = sound.channels[0];
  const size_t from = std::min(plane.size(), size_t(std::max(0.0, start) * sound.rate));
  const size_t to = std::min(plane.size(), size_t(std::max(0.0, end) * sound.rate));
  // Also keeps the unsigned subtraction below from wrapping when the span is reversed.
  if (to <= from) return 0;
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(plane[i]) * plane[i];
  return std::sqrt(sum / double(to - from));
}

std::vector<Recording> librivox() {
  std::ifstream in(kLibrivox / "transcription");
  const std::regex line(R"(<s>\s*(.*?)\s*</s>\s*\((\S+)\))");
  std::vector<Recording> out;
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    // The transcript comes first on the line and the name second, hence the swapped groups. Lines
    // of another form are skipped.
    if (std::regex_search(text, match, line)) out.push_back({match[2], match[1]});
  }
  return out;
}

std::string referenceOf(const std::string& name) {
  for (const auto& recording : librivox()) {
    if (recording.name == name) return recording.reference;
  }
  throw std::runtime_error("no reference for " + name);
}

void MemorySoundFile::read(platform::PCMBuffer& buffer, uint32_t frames) {
  // At the end of the sound this is 0: the buffer gets length 0 and onRead is still called.
  const size_t count = std::min<size_t>({frames, buffer.frameCapacity(), sound_.frames() - position_});
  for (uint32_t c = 0; c < format_.channelCount; ++c) {
    std::copy_n(sound_.channels[c].begin() + std::ptrdiff_t(position_), count, buffer.floatChannelData(c));
  }
  buffer.setFrameLength(uint32_t(count));
  position_ += count;
  if (onRead) onRead(int64_t(position_));
}

std::vector<std::shared_ptr<const platform::PCMBuffer>> buffers(const Sound& sound, uint32_t frames) {
  std::vector<std::shared_ptr<const platform::PCMBuffer>> out;
  // The last buffer holds what remains: 4000 frames by 1600 give 1600, 1600 and 800. `frames` must
  // not be 0, or the loop never advances.
  for (size_t at = 0; at < sound.frames(); at += frames) {
    const auto count = uint32_t(std::min<size_t>(frames, sound.frames() - at));
    std::shared_ptr<platform::PCMBuffer> buffer = platform::PCMBuffer::make(sound.format(), count);
    for (uint32_t c = 0; c < sound.channels.size(); ++c) {
      std::copy_n(sound.channels[c].begin() + std::ptrdiff_t(at), count, buffer->floatChannelData(c));
    }
    buffer->setFrameLength(count);
    out.push_back(std::move(buffer));
  }
  return out;
}

}  // namespace pocketsphinx_test
