#include "language.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace whisper {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Characters written, spaces aside: a text's log-probability per character compares languages
// whose words take different numbers of tokens.
std::size_t charactersOf(const std::string& text) {
  std::size_t n = 0;
  for (const unsigned char c : text) n += (c & 0xC0) != 0x80 && c != ' ';
  return n;
}

}  // namespace

std::vector<SpokenLanguage::Candidate> SpokenLanguage::candidates(std::span<const int> languages,
                                                                  std::span<const double> logProbabilities) const {
  const double boost = std::log(kPriorFactor);
  std::vector<Candidate> all;
  for (std::size_t i = 0; i < std::min(languages.size(), logProbabilities.size()); ++i) {
    const double l = logProbabilities[i];
    if (!std::isfinite(l)) continue;
    all.push_back({languages[i], l + (favoured(languages[i]) ? boost : 0.0)});
  }
  if (all.empty()) return all;
  const double top = std::max_element(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
                       return a.logProbability < b.logProbability;
                     })->logProbability;
  double sum = 0;
  for (const Candidate& c : all) sum += std::exp(c.logProbability - top);
  for (Candidate& c : all) c.logProbability -= top + std::log(sum);
  std::stable_sort(all.begin(), all.end(),
                   [](const Candidate& a, const Candidate& b) { return a.logProbability > b.logProbability; });
  std::size_t keep = 1;
  if (all.front().logProbability < std::log(kClear))
    while (keep < std::min(kCandidates, all.size()) && all[keep].logProbability >= std::log(kLeast)) ++keep;
  all.resize(keep);
  return all;
}

std::size_t SpokenLanguage::choose(std::span<const Candidate> candidates, std::span<const DecodeResult> texts,
                                   const Tokenizer& tokenizer) const {
  const bool anyFluent = std::any_of(texts.begin(), texts.end(), [](const DecodeResult& r) { return !r.repeats; });
  std::size_t best = 0;
  double bestScore = kNegInf;
  for (std::size_t i = 0; i < std::min(candidates.size(), texts.size()); ++i) {
    const DecodeResult& r = texts[i];
    if (anyFluent && r.repeats) continue;
    // avgLogprob is over the tokens and the end of text.
    const double sum = r.avgLogprob * static_cast<double>(r.tokens.size() + 1);
    const auto characters = static_cast<double>(std::max<std::size_t>(charactersOf(tokenizer.decode(r.tokens)), 1));
    const double score = sum / characters + kProbabilityWeight * candidates[i].logProbability +
                         (favoured(candidates[i].language) ? kFavoured : 0.0);
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}

DecodeResult SpokenLanguage::decode(WindowDecoder& decoder, const Tokenizer& tokenizer, const DecodeSettings& settings,
                                    bool final) {
  const std::vector<double> logProbabilities = decoder.languageLogProbabilities();
  const std::vector<Candidate> found = candidates(decoder.languageTokens(), logProbabilities);
  const int before = decoder.language();
  const auto draftFor = [&](int language) {
    DecodeSettings s = settings;
    if (language != before) s.draft = {};
    return s;
  };
  DecodeResult result;
  if (found.size() <= 1 || !final) {
    if (!found.empty()) decoder.setLanguage(found.front().language);
    const DecodeSettings s = draftFor(decoder.language());
    if (!final) return decoder.decode(s, 0.0);
    result = decoder.decodeWithFallback(s);
  } else {
    // Greedy texts leave the sampling's random state as it was: the one kept, decoded with its
    // fallback, is what decoding in its language alone would have given.
    std::vector<DecodeResult> texts;
    texts.reserve(found.size());
    for (const Candidate& c : found) {
      decoder.setLanguage(c.language);
      texts.push_back(decoder.decode(draftFor(c.language), 0.0));
    }
    const std::size_t kept = choose(found, texts, tokenizer);
    decoder.setLanguage(found[kept].language);
    // The greedy text as the draft: its first decode is checked in batches, not stepped again.
    DecodeSettings s = settings;
    s.draft = texts[kept].tokens;
    result = decoder.decodeWithFallback(s);
  }
  // Silence, or a text the model barely hears, says little of the language.
  if (!WindowDecoder::isSilence(result) && !result.poor && !result.repeats) previous_ = decoder.language();
  return result;
}

}  // namespace whisper
