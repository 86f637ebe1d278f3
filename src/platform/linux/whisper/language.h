#pragma once

#include "decoding.h"

#include <span>
#include <vector>

namespace whisper {

// Which language each stretch of a stream (a file's window, a live utterance) is decoded in when
// none is given. One decoder step gives each language's probability; the desktop's language and
// the language of the stream's stretch before are favoured (a file or a conversation rarely
// changes language). Where that leaves a close call, the stretch is decoded in each of the
// likeliest languages and the one whose text the model finds likelier is kept: synthetic and
// accented voices often sound likelier in a language they are not in, but the model writes their
// words with more confidence in the language they are.
class SpokenLanguage {
 public:
  // desktop: the language token a close call goes to (-1: none).
  explicit SpokenLanguage(int desktop) : desktop_(desktop) {}

  struct Candidate {
    int language;           // token
    double logProbability;  // with the prior, over the model's languages
  };
  // The languages to decode in, likeliest first: one when the call is clear. `languages` are the
  // model's language tokens, `logProbabilities` theirs, in that order.
  std::vector<Candidate> candidates(std::span<const int> languages, std::span<const double> logProbabilities) const;
  // Of the candidates' greedy texts (in the same order), the one to keep: the likeliest per
  // character written, a text that repeats itself only when all do.
  std::size_t choose(std::span<const Candidate> candidates, std::span<const DecodeResult> texts,
                     const Tokenizer& tokenizer) const;

  // Decodes the audio last set on `decoder` in the language spoken, with the fallback, and
  // carries that language to the next stretch. Not final (a live utterance's provisional text):
  // greedily in the likeliest language alone, carrying nothing. settings.draft is taken as a
  // draft in the decoder's current language only. Leaves the decoder set to the language chosen.
  DecodeResult decode(WindowDecoder& decoder, const Tokenizer& tokenizer, const DecodeSettings& settings, bool final);
  // A new stream: nothing is carried from the stretches before.
  void restart() { previous_ = -1; }
  int previous() const { return previous_; }

  // The odds the desktop's language, and the stretch before's, are given over the others.
  static constexpr double kPriorFactor = 4;
  // A call is clear when, with the prior, the likeliest language has this much of the probability.
  static constexpr double kClear = 0.8;
  // Languages decoded on a close call: the likeliest with the prior, at most this many, down to
  // kLeast of the probability.
  static constexpr std::size_t kCandidates = 3;
  static constexpr double kLeast = 0.03;
  // Beside a text's log-probability per character: how much its language's log-probability
  // counts, and what a favoured language's text is given.
  static constexpr double kProbabilityWeight = 0.1;
  static constexpr double kFavoured = 0.1;

 private:
  bool favoured(int language) const { return language == desktop_ || language == previous_; }

  int desktop_;
  int previous_ = -1;  // the language of the stream's stretch before
};

}  // namespace whisper
