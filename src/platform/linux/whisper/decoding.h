#pragma once

#include "decoder.h"
#include "model.h"
#include "step_group.h"

#include <memory>
#include <random>
#include <span>
#include <vector>

namespace whisper {

struct DecodeResult {
  std::vector<int> tokens;  // sampled tokens, end of text excluded
  double avgLogprob = 0;
  double noSpeechProb = 0;
  double compressionRatio = 0;
  double temperature = 0;
  bool completed = false;  // ended with end of text, not by the length limit
  bool repeats = false;    // compresses too well, or repeats a phrase three times over
  bool poor = false;       // repeats itself or scores too low, even after the fallback
};

struct DecodeSettings {
  bool timestamps = true;
  int maxTokens = 224;  // half the text context, as the reference decoder does
  // When above 0: decoding ends at the first timestamp at or past this time. On audio shorter
  // than 30 s the model goes on past the sound's end by repeating itself; its timestamps
  // say when it got there.
  double endTime = 0;
  // When above 0: the window's speech ends here (seconds), and nothing of the stream follows the
  // window. Where the model ends on an opening timestamp more than a second before it, as it does
  // where speech runs on past a window's edge, the text is carried on (decoding that tail again
  // costs a whole window for a few seconds of sound), and kept if it scores as speech does.
  double speechEnd = 0;
  // Ends decoding when it loops (a short run three times in a row, or a phrase of six
  // tokens that came before), cutting the repetition off.
  bool stopOnLoop = false;
  // Tokens likely to come out (an earlier decode of the same sound, shorter): at temperature
  // 0 they are run through the decoder in batches and checked against what greedy decoding
  // picks, which it takes while they agree. The result is the plain greedy one; only the
  // work differs.
  std::span<const int> draft;
};

// Thresholds of the fallback; the values the published decoder uses.
struct Fallback {
  static constexpr double kCompressionRatio = 2.4;
  static constexpr double kLogprob = -1.0;
  static constexpr double kNoSpeech = 0.6;
};

// Greedy and temperature sampling of one stretch of audio, forced to one language and to
// transcription, with the model's token suppression and the timestamp rules.
class WindowDecoder {
 public:
  // With a group, the token loop steps together with the group's other decoders.
  WindowDecoder(std::shared_ptr<const Model> model, int languageToken, StepGroup* group = nullptr);

  // The encoder output to decode next; cross-attention is computed here once.
  void setAudio(std::span<const float> features, int positions, std::span<float> spare = {},
                kernels::Tile* tile = nullptr);
  // The language token the decodes are forced to: the constructor's until set.
  int language() const { return language_; }
  void setLanguage(int languageToken) { language_ = languageToken; }
  // The language spoken in the audio last set: chooseLanguage on the step after
  // <|startoftranscript|>, `prior` (a language token, or -1) favoured.
  int detectLanguage(int prior);
  // The model's language tokens, and the log-probability of each in the audio last set (the step
  // after <|startoftranscript|>, the softmax over the language tokens alone), in that order.
  std::span<const int> languageTokens() const { return languages_; }
  std::vector<double> languageLogProbabilities();
  // The sampling's random state: decoding from a state put back samples as it did from there.
  const std::mt19937& samplingState() const { return random_; }
  void setSamplingState(const std::mt19937& state) { random_ = state; }
  DecodeResult decode(const DecodeSettings& settings, double temperature);
  // Temperatures 0, 0.2, … 1.0 until the text neither repeats itself nor scores too low (or
  // the window is judged to hold no speech). When every one is poor, the likeliest text that
  // does not repeat itself (or the likeliest of all, its loop cut off as stopOnLoop cuts it) is
  // kept, marked poor: on real speech it beats the last, most random one.
  DecodeResult decodeWithFallback(const DecodeSettings& settings);

  // Silence or noise whose text is dropped: the published no-speech rule (probability above
  // 0.6 with a low average log-probability). A poor text is kept: on real speech in noise or
  // in a language the model knows less, a weak transcript beats none, and sound without
  // speech is kept from the decoder before it gets here.
  static bool isSilence(const DecodeResult& result) {
    return result.noSpeechProb > Fallback::kNoSpeech && result.avgLogprob <= Fallback::kLogprob;
  }

  // Tokens the decoder ran one at a time and in batches since construction.
  long long sequentialSteps() const { return sequentialSteps_; }
  long long batchedSteps() const { return batchedSteps_; }

 private:
  static constexpr int kLogitRows = 8;  // draft rows whose logits are computed together

  void applyRules(float* logits, const std::vector<int>& sampled, const DecodeSettings& settings);
  int choose(const float* logits, double temperature);

  std::shared_ptr<const Model> model_;
  Decoder decoder_;
  StepGroup* group_;  // not owned; may be null
  int language_;
  std::vector<int> languages_;  // the model's language tokens
  std::vector<float> logits_;   // [kLogitRows × vocab]
  std::vector<float> scratch_;
  std::vector<int> suppressed_;       // always
  std::vector<int> beginSuppressed_;  // at the first sampled token
  std::mt19937 random_{20221206};
  long long sequentialSteps_ = 0, batchedSteps_ = 0;
};

// A language prior's language is chosen unless another is more than kLanguagePriorFactor
// times as likely and has at least kLanguageOverPrior of the probability (the softmax over the
// language tokens alone). Base on the quality bench's 198 files of 12 languages with the prior
// on the language spoken: 117 right without a prior, 143 with the factor alone, 163 with both,
// every English one among them (62 of 66 with the factor alone: noise taken for Thai or
// Vietnamese); with the prior on another language 117, 112 and 98.
inline constexpr double kLanguagePriorFactor = 4;
inline constexpr double kLanguageOverPrior = 0.5;
// The likeliest of `languages` (tokens) by their logits, as the prior rule above has it (no
// prior: -1); -1 when none has a finite logit.
int chooseLanguage(std::span<const float> logits, std::span<const int> languages, int prior);

// Length of text over its zlib-compressed length; repetitive text compresses well.
double compressionRatio(const std::string& text);

// Whether decoding has gone into a loop (see DecodeSettings::stopOnLoop), checked as each token
// comes; cuts the repetition off the tokens when it has.
bool endsInLoop(std::vector<int>& tokens, int timestampBegin);

// A run of 1–8 text tokens three times in a row anywhere (timestamps skipped): the model stuck
// on a phrase, as it gets in loud noise, on a text too short for its compression ratio to show.
bool repeatsItself(std::span<const int> tokens, int timestampBegin);

}  // namespace whisper
