#include "language.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>

namespace whisper {

std::vector<SpokenLanguage::Candidate> SpokenLanguage::candidates(std::span<const int> languages,
                                                                  std::span<const double> logProbabilities) const {
  const double boost = std::log(kPriorFactor);
  std::vector<Candidate> all;
  std::vector<double> raw;  // without the odds, in the order of `all`
  for (std::size_t i = 0; i < std::min(languages.size(), logProbabilities.size()); ++i) {
    const double l = logProbabilities[i];
    if (!std::isfinite(l)) continue;
    all.push_back({languages[i], l + (favoured(languages[i]) ? boost : 0.0)});
    raw.push_back(l);
  }
  if (all.empty()) return all;
  const auto likeliest = static_cast<std::size_t>(
      std::max_element(all.begin(), all.end(),
                       [](const Candidate& a, const Candidate& b) { return a.logProbability < b.logProbability; }) -
      all.begin());
  double rawTop = -std::numeric_limits<double>::infinity(), rawSum = 0;
  for (const double l : raw) rawTop = std::max(rawTop, l);
  for (const double l : raw) rawSum += std::exp(l - rawTop);
  if (!favoured(all[likeliest].language) && std::exp(raw[likeliest] - rawTop) / rawSum >= kSure) {
    all = {all[likeliest]};
    return all;
  }
  double top = -std::numeric_limits<double>::infinity();
  for (const Candidate& c : all) top = std::max(top, c.logProbability);
  double sum = 0;
  for (const Candidate& c : all) sum += std::exp(c.logProbability - top);
  for (Candidate& c : all) c.logProbability -= top + std::log(sum);
  std::stable_sort(all.begin(), all.end(),
                   [](const Candidate& a, const Candidate& b) { return a.logProbability > b.logProbability; });
  if (all.front().logProbability >= std::log(kClear)) return {all.front()};
  std::vector<Candidate> chosen;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (i == 0 || (i < kCandidates && all[i].logProbability >= std::log(kLeast)) || favoured(all[i].language))
      chosen.push_back(all[i]);
  return chosen;
}

std::size_t SpokenLanguage::choose(std::span<const Candidate> candidates, std::span<const DecodeResult> texts) const {
  const std::size_t n = std::min(candidates.size(), texts.size());
  const bool anyFluent = std::any_of(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(n),
                                     [](const DecodeResult& r) { return !r.repeats; });
  std::size_t best = 0;
  double bestScore = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    if (anyFluent && texts[i].repeats) continue;
    const double score = texts[i].avgLogprob + (favoured(candidates[i].language) ? kFavoured : 0.0);
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }
  return best;
}

DecodeResult SpokenLanguage::decode(WindowDecoder& decoder, const DecodeSettings& settings, bool final) {
  const std::vector<Candidate> found = candidates(decoder.languageTokens(), decoder.languageLogProbabilities());
  const int before = decoder.language();
  const auto draftFor = [&](int language) {
    DecodeSettings s = settings;
    if (language != before) s.draft = {};
    return s;
  };
  DecodeResult result;
  if (found.size() <= 1 || !final) {
    if (!found.empty()) decoder.setLanguage(found.front().language);
    if (!final) return decoder.decode(draftFor(decoder.language()), 0.0);
    result = decoder.decodeWithFallback(draftFor(decoder.language()));
  } else {
    // Each fallback samples from the state the stretch began with, and the one kept leaves the
    // state it left: the text kept is what decoding in its language alone would have given.
    const std::mt19937 start = decoder.samplingState();
    std::vector<DecodeResult> texts;
    std::vector<std::optional<std::mt19937>> sampled;  // the state after a fallback
    texts.reserve(found.size());
    for (const Candidate& c : found) {
      decoder.setLanguage(c.language);
      texts.push_back(decoder.decode(draftFor(c.language), 0.0));
      sampled.emplace_back();
      // A loop is sure of each token: what the fallback makes of the language is judged instead.
      if (texts.back().repeats) {
        decoder.setSamplingState(start);
        texts.back() = decoder.decodeWithFallback(draftFor(c.language));
        sampled.back() = decoder.samplingState();
      }
    }
    const std::size_t kept = choose(found, texts);
    decoder.setLanguage(found[kept].language);
    if (sampled[kept]) {
      decoder.setSamplingState(*sampled[kept]);
      result = std::move(texts[kept]);
    } else {
      // The greedy text as the draft: its first decode is checked in batches, not stepped again.
      decoder.setSamplingState(start);
      DecodeSettings s = settings;
      s.draft = texts[kept].tokens;
      result = decoder.decodeWithFallback(s);
    }
  }
  // Silence, or a text the model barely hears, says little of the language.
  if (!WindowDecoder::isSilence(result) && !result.poor) previous_ = decoder.language();
  return result;
}

}  // namespace whisper
