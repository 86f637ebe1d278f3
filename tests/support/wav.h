#pragma once
// Test helper: PCM WAV files read into planes of float samples and written from 16-bit or float samples.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

// A WAV file's sound: its rate and one plane per channel, samples in [-1, 1].
struct WavSound {
  uint32_t rate = 0;
  std::vector<std::vector<float>> channels;
};

// 16-bit PCM (as sample / 32768) or 32-bit float, any channel count. Throws std::runtime_error.
inline WavSound readWav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error("not a WAV file: " + path.string());
  WavSound sound;
  uint16_t format = 0, channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8, end = std::min<size_t>(body + size, bytes.size());
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      format = u16(body);
      channels = u16(body + 2);
      sound.rate = u32(body + 4);
      bits = u16(body + 14);
      if (format == 0xFFFE && size >= 26) format = u16(body + 24);
      if (!(format == 1 && bits == 16) && !(format == 3 && bits == 32))
        throw std::runtime_error("unsupported WAV sample format: " + path.string());
      sound.channels.assign(channels, {});
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && channels > 0) {
      const size_t width = size_t(bits / 8) * channels;
      for (size_t p = body; p + width <= end; p += width) {
        for (uint16_t c = 0; c < channels; ++c) {
          if (format == 1) {
            int16_t s = 0;
            std::memcpy(&s, bytes.data() + p + 2u * c, 2);
            sound.channels[c].push_back(float(s) / 32768.0f);
          } else {
            float s = 0;
            std::memcpy(&s, bytes.data() + p + 4u * c, 4);
            sound.channels[c].push_back(s);
          }
        }
      }
    }
    at = body + size + (size & 1);
  }
  if (sound.rate == 0 || channels == 0) throw std::runtime_error("WAV file without format: " + path.string());
  return sound;
}

// The channels mixed down to one: each frame's mean.
inline std::vector<float> mixedDown(const WavSound& sound) {
  std::vector<float> mono(sound.channels.front().size());
  for (size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (const auto& plane : sound.channels) sum += plane[i];
    mono[i] = sum / float(sound.channels.size());
  }
  return mono;
}

namespace wav_detail {
inline void write(const std::filesystem::path& path, uint32_t rate, uint16_t channels, uint16_t format,
                  uint16_t bytesPerSample, const void* data, uint32_t dataBytes) {
  std::string out;
  auto u32 = [&](uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  out += "RIFF";
  u32(36 + dataBytes);
  out += "WAVEfmt ";
  u32(16);
  u16(format);
  u16(channels);
  u32(rate);
  u32(rate * channels * bytesPerSample);
  u16(uint16_t(channels * bytesPerSample));
  u16(uint16_t(8 * bytesPerSample));
  out += "data";
  u32(dataBytes);
  out.append(static_cast<const char*>(data), dataBytes);
  std::ofstream file(path, std::ios::binary);
  file.write(out.data(), std::streamsize(out.size()));
  if (!file) throw std::runtime_error("can't write " + path.string());
}
}  // namespace wav_detail

// A 16-bit PCM WAV file of interleaved samples. Throws std::runtime_error.
inline void writeWav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                     const std::vector<int16_t>& interleaved) {
  wav_detail::write(path, rate, channels, 1, 2, interleaved.data(), uint32_t(interleaved.size() * 2));
}

// A 32-bit float WAV file of interleaved samples, written as they are (not a number and infinities
// too). Throws std::runtime_error.
inline void writeFloatWav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                          const std::vector<float>& interleaved) {
  wav_detail::write(path, rate, channels, 3, 4, interleaved.data(), uint32_t(interleaved.size() * 4));
}

}  // namespace testing_support
