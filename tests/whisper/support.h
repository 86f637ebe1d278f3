#pragma once

// What the Whisper tests share: the downloaded model, the recorded speech with its
// transcripts, and word error rate.
#include "wav.h"
#include "whisper.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace whisper::test {

inline std::shared_ptr<const Model> tinyModel() {
  static const auto model = Model::load(WHISPER_TEST_MODEL);
  return model;
}

struct Recording {
  std::string id;
  std::filesystem::path wav;
  std::string reference;
};

// The LibriVox utterances and their transcripts ("<s> words </s> (id)" lines).
inline std::vector<Recording> librivox() {
  std::vector<Recording> recordings;
  std::ifstream in(std::string(LIBRIVOX) + "/transcription");
  for (std::string line; std::getline(in, line);) {
    const auto open = line.rfind('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Recording r;
    r.id = line.substr(open + 1, close - open - 1);
    r.wav = std::filesystem::path(LIBRIVOX) / (r.id + ".wav");
    std::string words = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"})
      for (auto at = words.find(tag); at != std::string::npos; at = words.find(tag))
        words.erase(at, std::string(tag).size());
    r.reference = words;
    recordings.push_back(r);
  }
  return recordings;
}

// Lower case words without punctuation; hyphens split words, "mr" is "mister".
inline std::vector<std::string> words(const std::string& text) {
  std::string clean;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '\'' || u >= 0x80)
      clean += static_cast<char>(std::tolower(u));
    else
      clean += ' ';
  }
  std::vector<std::string> out;
  std::istringstream split(clean);
  for (std::string w; split >> w;) {
    if (w == "mr") w = "mister";
    if (w == "mrs") w = "missus";
    out.push_back(w);
  }
  return out;
}

// Word-level edit distance.
inline std::size_t wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
  std::vector<std::size_t> previous(hypothesis.size() + 1), current(hypothesis.size() + 1);
  for (std::size_t j = 0; j <= hypothesis.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= reference.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= hypothesis.size(); ++j)
      current[j] = std::min(
          {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0 : 1)});
    std::swap(previous, current);
  }
  return previous[hypothesis.size()];
}

// A sentence spoken by espeak-ng in a voice of its (at `speed` words a minute), as 16 kHz mono
// with 0.5 s of silence before and 1 s after.
inline std::vector<float> speech(const std::string& voice, const std::string& sentence, int speed = 175) {
  const auto path =
      std::filesystem::temp_directory_path() / ("whisper-speech-" + std::to_string(::getpid()) + "-" + voice + ".wav");
  const std::string command = "espeak-ng -v " + voice + " -s " + std::to_string(speed) + " --stdout '" + sentence +
                              "' | sox -q - -r 16000 -c 1 -b 16 '" + path.string() + "' pad 0.5 1";
  if (std::system(command.c_str()) != 0) return {};
  auto samples = readWav(path).samples;
  std::filesystem::remove(path);
  return samples;
}

inline std::vector<float> silence(double seconds) {
  return std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.0f);
}

struct Transcript {
  std::vector<Segment> segments;
  std::string text() const {
    std::string all;
    for (const auto& s : segments) all += (all.empty() ? "" : " ") + s.text;
    return all;
  }
};

// Long-form transcription of samples pushed in blocks of the given size.
inline Transcript transcribe(const std::vector<float>& samples, std::size_t block = 16000 * 7) {
  Transcript t;
  LongForm longForm(tinyModel(), Options{"en", 2}, [&](const Segment& s) { t.segments.push_back(s); });
  for (std::size_t at = 0; at < samples.size(); at += block)
    longForm.push(std::span(samples).subspan(at, std::min(block, samples.size() - at)));
  longForm.finish();
  return t;
}

}  // namespace whisper::test
