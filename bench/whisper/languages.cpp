// How well the language spoken is found, and what a prior for the desktop's language does to it:
//   whisper_languages MODEL_FOLDER LIST [f32|f16|int8]
// LIST has one "LANGUAGE FILE.wav" a line (16 kHz, at most 30 s). Each file's language
// probabilities come from one decoder step after <|startoftranscript|>; then, for each prior
// factor, the files whose spoken language is chosen with the prior on another language (German
// for English files, English for the rest) and with the prior on the spoken language itself.
#include "platform/linux/whisper/decoding.h"
#include "platform/linux/whisper/encoder.h"
#include "platform/linux/whisper/mel.h"
#include "platform/linux/whisper/transcript.h"
#include "whisper/wav.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace whisper;
  if (argc < 3) {
    std::printf("usage: %s MODEL_FOLDER LIST [f32|f16|int8]\n", argv[0]);
    return 2;
  }
  const std::string weights = argc > 3 ? argv[3] : "f32";
  const auto model = Model::load(argv[1], weights == "int8"  ? Precision::int8
                                          : weights == "f16" ? Precision::f16
                                                             : Precision::f32);
  const auto codes = model->languages();
  std::vector<int> tokens;
  for (const auto& code : codes) tokens.push_back(model->languageToken(code));
  LogMel mel(model->config().melBins);
  Encoder encoder(model);
  Decoder decoder(model);
  std::vector<float> frames(static_cast<std::size_t>(model->config().melBins) * kWindowFrames);
  std::vector<float> logits(static_cast<std::size_t>(model->config().vocabSize));
  const int start = model->tokenizer().special().startOfTranscript;
  struct File {
    std::string language;
    std::vector<float> logits;  // of the language tokens
  };
  std::vector<File> files;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    File f;
    std::string path;
    if (!(fields >> f.language >> path)) continue;
    const auto wav = test::readWav(path);
    mel.compute(std::span(wav.samples).first(std::min<std::size_t>(wav.samples.size(), kWindowSamples)), kWindowFrames,
                frames);
    decoder.setAudio(encoder.run(frames, kWindowFrames), kWindowFrames / 2);
    decoder.forward({&start, 1}, 0);
    decoder.logits(0, logits);
    for (const int t : tokens) f.logits.push_back(logits[static_cast<std::size_t>(t)]);
    files.push_back(std::move(f));
  }
  // chooseLanguage over the language logits alone: the "tokens" are their ordinals.
  std::vector<int> ordinals(codes.size());
  for (std::size_t i = 0; i < ordinals.size(); ++i) ordinals[i] = static_cast<int>(i);
  const auto index = [&](const std::string& code) {
    return static_cast<int>(std::find(codes.begin(), codes.end(), code) - codes.begin());
  };
  // The rule tried out: the prior's factor, and the least probability another language needs
  // to be chosen over the prior's (0: none).
  const auto choose = [&](const File& f, int prior, double factor, double least) {
    const double top = *std::max_element(f.logits.begin(), f.logits.end());
    double sum = 0;
    for (const float l : f.logits) sum += std::exp(l - top);
    int best = 0;
    const auto score = [&](int j) {
      return f.logits[static_cast<std::size_t>(j)] + (j == prior ? std::log(factor) : 0.0);
    };
    for (int i = 1; i < static_cast<int>(f.logits.size()); ++i)
      if (score(i) > score(best)) best = i;
    const double p = std::exp(f.logits[static_cast<std::size_t>(best)] - top) / sum;
    return best != prior && p < least ? prior : best;
  };
  std::printf(
      "| prior factor | least probability of another | files | spoken chosen, prior on another | prior on it | English files right, prior on it |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const double factor : {1.0, 2.0, 4.0, 8.0})
    for (const double least : {0.0, 0.3, 0.5}) {
      int other = 0, own = 0, english = 0;
      for (const auto& f : files) {
        const int spoken = index(f.language), away = index(f.language == "en" ? "de" : "en");
        other += choose(f, away, factor, least) == spoken;
        own += choose(f, spoken, factor, least) == spoken;
        english += f.language == "en" && choose(f, spoken, factor, least) == spoken;
      }
      std::printf("| %.1f | %.1f | %zu | %d | %d | %d |\n", factor, least, files.size(), other, own, english);
    }
  // Language by language at the engine's factor, and what is chosen without a prior.
  std::map<std::string, std::array<int, 3>> right;
  std::map<std::string, std::map<std::string, int>> chosen;
  for (const auto& f : files) {
    const int spoken = index(f.language), away = index(f.language == "en" ? "de" : "en");
    auto& r = right[f.language];
    ++r[0];
    r[1] += chooseLanguage(f.logits, ordinals, away) == spoken;
    r[2] += chooseLanguage(f.logits, ordinals, spoken) == spoken;
    const auto best = std::max_element(f.logits.begin(), f.logits.end()) - f.logits.begin();
    ++chosen[f.language][codes[static_cast<std::size_t>(best)]];
  }
  std::printf(
      "\n| language | files | prior %.0f on another | on it | chosen without a prior |\n|---|---|---|---|---|\n",
      kLanguagePriorFactor);
  for (const auto& [language, counts] : chosen) {
    std::string text;
    for (const auto& [code, n] : counts) text += code + " " + std::to_string(n) + " ";
    const auto& r = right[language];
    std::printf("| %s | %d | %d | %d | %s|\n", language.c_str(), r[0], r[1], r[2], text.c_str());
  }
  return 0;
}
