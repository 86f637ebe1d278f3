#pragma once

#include "decoding.h"
#include "tokenizer.h"

#include <span>
#include <vector>

namespace whisper {

// Which language each stretch of a stream (a file's window, a live utterance) is decoded in when
// none is given. One decoder step gives each language's probability; the desktop's language and
// the language of the stream's stretch before are favoured (a file or a conversation rarely
// changes language). Another language is taken at once when it is sure enough to win over them;
// else, unless a favoured one is sure, the call is close: the stretch is decoded in the likeliest
// languages and the favoured ones, and the text the model is surest of is kept. A synthetic,
// accented or noisy voice often sounds likelier in a language it is not in, but the model writes
// its words with more confidence in the language they are in.
class SpokenLanguage {
 public:
  // desktop: the language token a close call goes to (-1: none).
  explicit SpokenLanguage(int desktop) : desktop_(desktop) {}

  struct Candidate {
    int language;           // token
    double logProbability;  // with the prior, over the model's languages
  };
  // The languages to decode in, the likeliest first: one when the call is clear. `languages` are
  // the model's language tokens, `logProbabilities` theirs, in that order.
  std::vector<Candidate> candidates(std::span<const int> languages, std::span<const double> logProbabilities) const;
  // Of the candidates' texts (in the same order), the one to keep: the likeliest per token, a
  // favoured language's by kFavoured; a text that repeats itself only when all do. A greedy text
  // that repeats itself is replaced by its fallback's before it is judged.
  std::size_t choose(std::span<const Candidate> candidates, std::span<const DecodeResult> texts) const;

  // Decodes the audio last set on `decoder` in the language spoken, with the fallback, and
  // carries that language to the next stretch. Not final (a live utterance's provisional text):
  // greedily in the likeliest language alone, carrying nothing. settings.draft is taken as a
  // draft in the decoder's current language only. Leaves the decoder set to the language chosen.
  DecodeResult decode(WindowDecoder& decoder, const DecodeSettings& settings, bool final);

  // The stretch before was in `language` (a token, -1: none known).
  void settle(int language) { previous_ = language; }
  // A new stream: nothing is carried from the stretches before.
  void restart() { previous_ = -1; }
  int previous() const { return previous_; }

  // The odds the desktop's language, and the stretch before's, are given over the others.
  static constexpr double kPriorFactor = kLanguagePriorFactor;
  // Another language is taken at once when, with the favoured ones' odds, it is the likeliest and
  // has kSure of the probability without them (chooseLanguage's rule); a favoured one when it has
  // kClear with them.
  static constexpr double kSure = kLanguageOverPrior;
  static constexpr double kClear = 0.6;
  // Decoded on a close call: the likeliest languages with the prior, at most kCandidates of them,
  // down to kLeast of the probability, and the favoured ones.
  static constexpr std::size_t kCandidates = 2;
  static constexpr double kLeast = 0.05;
  // What a favoured language's text is given over the others' (mean log-probability per token).
  // Base on the quality bench's 192 files with the desktop in another language: texts in the
  // language spoken 93 before the close calls were decoded, 104 at 0.5, 108 at 0.4; at 0.4 two of
  // 77 English files on an English desktop came out in Vietnamese (0 dB noise), none at 0.5.
  static constexpr double kFavoured = 0.5;

 private:
  bool favoured(int language) const { return language >= 0 && (language == desktop_ || language == previous_); }

  int desktop_;
  int previous_ = -1;  // the language of the stream's stretch before
};

}  // namespace whisper
