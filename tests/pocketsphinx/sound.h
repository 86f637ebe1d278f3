#pragma once
// Sound for the tests: PCM WAV files read into memory, joined with quiet gaps, and offered to the
// analyzer through the SoundFileReader interface.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace pocketsphinx_test {

inline const std::filesystem::path kLibrivox = "/usr/share/pocketsphinx/test/data/librivox";

struct Sound {
  double rate = 16000;
  std::vector<std::vector<float>> channels{std::vector<float>{}};  // one plane per channel

  size_t frames() const { return channels.front().size(); }
  double seconds() const { return double(frames()) / rate; }
  platform::AudioFormat format() const { return {rate, uint32_t(channels.size())}; }
};

// A 16-bit PCM WAV file. Throws std::runtime_error.
Sound readWav(const std::filesystem::path& path);
// Writes the sound as one. Throws std::runtime_error.
void writeWav(const std::filesystem::path& path, const Sound& sound);
// Steady low noise, as a quiet room records it (about -66 dBFS).
Sound quietNoise(double seconds, uint32_t seed);
// The same sound at `factor` times the rate, on two identical channels.
Sound upsampledStereo(const Sound& sound, int factor);
Sound cut(const Sound& sound, double seconds);

// Where each joined part lies in the whole, in seconds.
struct Span {
  double start = 0;
  double end = 0;
};
struct Joined {
  Sound sound;
  std::vector<Span> parts;  // the spans of `pieces`, not of the gaps
};
// The pieces one after the other, each followed by `gap` seconds of quiet noise.
Joined joinWithGaps(const std::vector<Sound>& pieces, double gap);

// Root mean square of the first channel between two times.
double rms(const Sound& sound, double start, double end);

// The librivox recordings by name (without .wav), with their reference transcripts.
struct Recording {
  std::string name;
  std::string reference;
  std::filesystem::path path() const { return kLibrivox / (name + ".wav"); }
};
std::vector<Recording> librivox();
std::string referenceOf(const std::string& name);

// A sound file held in memory. `onRead`, when set, is called after each read with the frames read
// so far.
class MemorySoundFile : public platform::SoundFileReader {
 public:
  explicit MemorySoundFile(Sound sound) : sound_(std::move(sound)), format_(sound_.format()) {}
  const platform::AudioFormat& processingFormat() const override { return format_; }
  int64_t length() override { return int64_t(sound_.frames()); }
  void read(platform::PCMBuffer& buffer, uint32_t frames) override;

  std::function<void(int64_t position)> onRead;
  int64_t position() const { return int64_t(position_); }

 private:
  Sound sound_;
  platform::AudioFormat format_;
  size_t position_ = 0;
};

// The sound cut into buffers of `frames` frames, as a device delivers it.
std::vector<std::shared_ptr<const platform::PCMBuffer>> buffers(const Sound& sound, uint32_t frames);

}  // namespace pocketsphinx_test
