// The language a stretch is decoded in when none is given: the rule on made-up probabilities
// and texts, and the whole of it on the real model and real speech.
#include "language.h"

#include "encoder.h"
#include "mel.h"
#include "support.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace whisper::test {
namespace {

// Twenty languages, tokens 10–29; the desktop's is 10.
constexpr int kDesktop = 10;

std::vector<int> languages() {
  std::vector<int> tokens;
  for (int t = 10; t < 30; ++t) tokens.push_back(t);
  return tokens;
}

// Log-probabilities of the twenty: those given, the rest `rest` each.
std::vector<double> logs(std::vector<std::pair<int, double>> given, double rest = 1e-4) {
  std::vector<double> out(20, std::log(rest));
  for (const auto& [token, p] : given) out[static_cast<std::size_t>(token - 10)] = std::log(p);
  return out;
}

std::vector<int> languagesOf(const std::vector<SpokenLanguage::Candidate>& found) {
  std::vector<int> out;
  for (const auto& c : found) out.push_back(c.language);
  return out;
}

TEST(SpokenLanguage, AClearCallIsDecodedOnceAndACloseOneInTheLikeliestAndTheFavoured) {
  const double inf = std::numeric_limits<double>::infinity();
  auto invalid = logs({{12, 0.5}, {13, 0.5}});
  invalid[0] = std::nan("");
  invalid[1] = -inf;
  struct Case {
    const char* what;
    std::vector<double> logProbabilities;
    int previous;  // the stretch before's language, -1 for none
    std::vector<int> decoded;
  };
  const Case cases[] = {
      {"another language, sure", logs({{10, 0.02}, {11, 0.95}}), -1, {11}},
      {"the desktop's, sure with its odds", logs({{10, 0.5}, {11, 0.3}, {12, 0.2}}), -1, {10}},
      // With the desktop's odds 0.5 and 0.31: the two likeliest.
      {"close: the likeliest two", logs({{10, 0.2}, {11, 0.5}, {12, 0.25}}), -1, {10, 11}},
      {"another, half the probability: taken", logs({{10, 0.1}, {11, 0.52}, {12, 0.38}}), -1, {11}},
      // 0.48 and 0.37, then the desktop's at 0.04: decoded however unlikely.
      {"close: the desktop's always decoded", logs({{10, 0.01}, {11, 0.49}, {12, 0.38}, {13, 0.12}}), -1, {11, 12, 10}},
      // 0.45, then eighteen at 0.03 each: too unlikely to be decoded; the desktop's is.
      {"close: the unlikely left out", logs({{10, 0.001}, {11, 0.45}}, 0.03), -1, {11, 10}},
      {"the stretch before's is favoured as the desktop's is", logs({{11, 0.5}, {13, 0.4}}), 13, {13}},
      // 0.41, 0.30, then the two favoured at 0.07 and 0.04 (and 0.17 left out).
      {"close: the desktop's and the stretch before's decoded",
       logs({{10, 0.01}, {11, 0.45}, {12, 0.33}, {13, 0.02}, {14, 0.19}}),
       13,
       {11, 12, 13, 10}},
      {"NaN and -inf are no language", invalid, -1, {12, 13}},
      {"no language at all", std::vector<double>(20, -inf), -1, {}},
  };
  for (const auto& c : cases) {
    SpokenLanguage spoken(kDesktop);
    spoken.settle(c.previous);
    const auto found = spoken.candidates(languages(), c.logProbabilities);
    EXPECT_EQ(languagesOf(found), c.decoded) << c.what;
    double total = 0;
    for (const auto& f : found) total += std::exp(f.logProbability);
    EXPECT_LE(total, 1 + 1e-9) << c.what;
  }
}

TEST(SpokenLanguage, TheTextKeptIsTheSurestAFavouredOneByAMarginAndNeverALoopWhenThereIsAnother) {
  const auto text = [](double avgLogprob, bool repeats = false) {
    DecodeResult r;
    r.avgLogprob = avgLogprob;
    r.repeats = repeats;
    return r;
  };
  const double margin = SpokenLanguage::kFavoured;
  struct Case {
    const char* what;
    std::vector<int> languages;
    std::vector<DecodeResult> texts;
    std::size_t kept;
  };
  const Case cases[] = {
      {"the surest", {11, 12}, {text(-1.2), text(-0.8)}, 1},
      {"the desktop's within the margin", {11, 10}, {text(-0.8), text(-0.8 - margin + 0.05)}, 1},
      {"another, surer by more", {10, 11}, {text(-0.8 - margin - 0.05), text(-0.8)}, 1},
      {"a loop, however sure, loses", {11, 12}, {text(-0.1, true), text(-1.5)}, 1},
      {"all loop: the surest", {11, 12}, {text(-0.3, true), text(-0.2, true)}, 1},
  };
  for (const auto& c : cases) {
    std::vector<SpokenLanguage::Candidate> found;
    for (const int l : c.languages) found.push_back({l, std::log(0.5)});
    EXPECT_EQ(SpokenLanguage(kDesktop).choose(found, c.texts), c.kept) << c.what;
  }
}

}  // namespace
}  // namespace whisper::test
