#pragma once
// Test helper: what ffprobe and ffmpeg make of a recorded file.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace record_test {

struct Probe {
  bool readable = false;
  std::string codec;
  int sampleRate = 0;
  int channels = 0;
  double bitRate = 0;
  double duration = 0;
};

inline Probe probe(const std::string& path) {
  const auto [text, status] = testing_support::runToEnd(
      {"/usr/bin/ffprobe", "-v", "error", "-show_entries",
       "stream=codec_name,sample_rate,channels,bit_rate:format=duration,bit_rate", "-of", "json", path});
  Probe p;
  if (status != 0) return p;
  const auto info = nlohmann::json::parse(text);
  if (!info.contains("streams") || info["streams"].empty()) return p;
  const auto& stream = info["streams"][0];
  p.readable = true;
  p.codec = stream.value("codec_name", "");
  p.sampleRate = std::stoi(stream.value("sample_rate", "0"));
  p.channels = stream.value("channels", 0);
  const std::string rate = stream.value("bit_rate", info["format"].value("bit_rate", "0"));
  p.bitRate = std::stod(rate);
  p.duration = std::stod(info["format"].value("duration", "0"));
  return p;
}

// Seconds of sound that ffmpeg decodes from the file, to its end or to the first damage.
inline double decodedSeconds(const std::string& path) {
  const std::string raw = path + ".raw";
  testing_support::runToEnd(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", path, "-f", "f32le", "-ac", "1", "-ar", "16000", raw});
  std::error_code error;
  const auto bytes = std::filesystem::file_size(raw, error);
  const double seconds = error ? 0 : double(bytes) / 4 / 16000;
  std::filesystem::remove(raw, error);
  return seconds;
}

// The recorded file's samples, mono at 16 kHz, as ffmpeg decodes them.
inline std::vector<float> decodedSamples(const std::string& path) {
  const std::string raw = path + ".f32";
  testing_support::runToEnd(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", path, "-f", "f32le", "-ac", "1", "-ar", "16000", raw});
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The share of samples at 0.9 of full scale or more (or not a number).
inline double fullScaleShare(const std::vector<float>& samples) {
  const auto loud = std::count_if(samples.begin(), samples.end(), [](float x) { return !(std::fabs(x) < 0.9f); });
  return samples.empty() ? 1.0 : double(loud) / double(samples.size());
}

}  // namespace record_test
