// How far a model at reduced precision strays from float32 on the same text, language by
// language: each file's float32 greedy text (forced to its language) is run through both
// models' decoders, and at every step the two next-token choices are compared.
//   whisper_agreement MODEL_FOLDER LIST [f16|int8]
// LIST has one "LANGUAGE FILE.wav" a line (16 kHz, at most 30 s). Prints per language the steps,
// the share where the choices differ, the mean KL divergence of the reduced precision's
// next-token distribution from float32's, and how often the detected language differs.
#include "platform/linux/whisper/decoding.h"
#include "platform/linux/whisper/encoder.h"
#include "platform/linux/whisper/mel.h"
#include "platform/linux/whisper/transcript.h"
#include "whisper/wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace whisper;

struct Tally {
  long long steps = 0, differ = 0, files = 0, languageDiffers = 0;
  double divergence = 0;
};

// The encoder output of one file.
std::vector<float> encode(const std::shared_ptr<const Model>& model, const std::vector<float>& samples) {
  LogMel mel(model->config().melBins);
  std::vector<float> frames(static_cast<std::size_t>(model->config().melBins) * kWindowFrames);
  mel.compute(std::span(samples).first(std::min<std::size_t>(samples.size(), kWindowSamples)), kWindowFrames, frames);
  Encoder encoder(model);
  const auto out = encoder.run(frames, kWindowFrames);
  return {out.begin(), out.end()};
}

// Each row's logits of prompt + text, a batch at a time.
std::vector<std::vector<float>> teacherLogits(const std::shared_ptr<const Model>& model,
                                              const std::vector<float>& features, const std::vector<int>& tokens) {
  Decoder decoder(model);
  decoder.setAudio(features, model->config().audioPositions);
  const auto vocab = static_cast<std::size_t>(model->config().vocabSize);
  std::vector<std::vector<float>> rows;
  std::vector<float> out(Decoder::kMaxBatch * vocab);
  for (std::size_t first = 0; first < tokens.size(); first += Decoder::kMaxBatch) {
    const std::size_t n = std::min<std::size_t>(Decoder::kMaxBatch, tokens.size() - first);
    decoder.forward(std::span(tokens).subspan(first, n), static_cast<int>(first));
    decoder.logits(0, static_cast<int>(n), out);
    for (std::size_t r = 0; r < n; ++r) rows.emplace_back(out.begin() + r * vocab, out.begin() + (r + 1) * vocab);
  }
  return rows;
}

// KL(p ‖ q) of the softmaxes of two logit rows.
double divergence(const std::vector<float>& p, const std::vector<float>& q) {
  const double pm = *std::max_element(p.begin(), p.end()), qm = *std::max_element(q.begin(), q.end());
  double ps = 0, qs = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    ps += std::exp(p[i] - pm);
    qs += std::exp(q[i] - qm);
  }
  const double pl = pm + std::log(ps), ql = qm + std::log(qs);
  double kl = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const double lp = p[i] - pl;
    kl += std::exp(lp) * (lp - (q[i] - ql));
  }
  return kl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: %s MODEL_FOLDER LIST [f16|int8]\n", argv[0]);
    return 2;
  }
  const std::string weights = argc > 3 ? argv[3] : "int8";
  const auto reference = Model::load(argv[1], Precision::f32);
  const auto reduced = Model::load(argv[1], weights == "f16" ? Precision::f16 : Precision::int8);
  const SpecialTokens& special = reference->tokenizer().special();
  std::map<std::string, Tally> tallies;
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);) {
    std::istringstream fields(line);
    std::string language, path;
    if (!(fields >> language >> path)) continue;
    const auto wav = test::readWav(path);
    const int token = languageTokenOf(*reference, language);
    const auto features = encode(reference, wav.samples);
    const auto narrowFeatures = encode(reduced, wav.samples);
    WindowDecoder greedy(reference, token);
    greedy.setAudio(features, reference->config().audioPositions);
    WindowDecoder narrowGreedy(reduced, token);
    narrowGreedy.setAudio(narrowFeatures, reduced->config().audioPositions);
    const bool languageDiffers = greedy.detectLanguage(-1) != narrowGreedy.detectLanguage(-1);
    std::vector<int> tokens = {special.startOfTranscript, token, special.transcribe};
    const auto text = greedy.decode(DecodeSettings{}, 0.0).tokens;
    tokens.insert(tokens.end(), text.begin(), text.end());
    const auto wide = teacherLogits(reference, features, tokens);
    const auto narrow = teacherLogits(reduced, narrowFeatures, tokens);
    for (Tally* t : {&tallies[language], &tallies["all"]}) {
      ++t->files;
      t->languageDiffers += languageDiffers;
      // From the last prompt row on: the rows that choose the text.
      for (std::size_t r = 2; r < wide.size(); ++r) {
        const auto best = [](const std::vector<float>& row) { return std::max_element(row.begin(), row.end()); };
        ++t->steps;
        t->differ += (best(wide[r]) - wide[r].begin()) != (best(narrow[r]) - narrow[r].begin());
        t->divergence += divergence(wide[r], narrow[r]);
      }
    }
  }
  std::printf(
      "| language | files | steps | choice differs %% | mean KL | language differs |\n|---|---|---|---|---|---|\n");
  for (const auto& [language, t] : tallies)
    std::printf("| %s | %lld | %lld | %.2f | %.4f | %lld |\n", language.c_str(), t.files, t.steps,
                100.0 * static_cast<double>(t.differ) / static_cast<double>(std::max(t.steps, 1LL)),
                t.divergence / static_cast<double>(std::max(t.steps, 1LL)), t.languageDiffers);
  return 0;
}
