// Token ids back to text (UTF-8 repaired), and the compression ratio and the repeated phrase that
// flag repetition.
#include "decoding.h"
#include "support.h"
#include "transcript.h"

#include <gtest/gtest.h>

namespace whisper::test {
namespace {

TEST(Tokenizer, ByteLevelTokensJoinIntoUtf8) {
  const Tokenizer& t = tinyModel()->tokenizer();
  struct Case {
    std::vector<std::string> tokens;  // as written in vocab.json
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"ĠHello", ","}, " Hello,"},
      {{"Ġcaf", "Ã©"}, " café"},  // é as its two bytes
      {{"Ġ", "Ċ"}, " \n"},        // space and newline are shifted bytes
      {{"ĠÃ"}, " \xEF\xBF\xBD"},  // half of a two-byte character
  };
  for (const auto& c : cases) {
    std::vector<int> ids;
    for (const auto& token : c.tokens) {
      ids.push_back(t.id(token));
      ASSERT_GE(ids.back(), 0) << token;
    }
    EXPECT_EQ(t.decode(ids), c.text);
  }
}

TEST(Tokenizer, SpecialAndTimestampTokensCarryNoText) {
  const auto model = tinyModel();
  const Tokenizer& t = model->tokenizer();
  const SpecialTokens& s = t.special();
  const std::vector<int> ids = {s.timestampBegin, t.id("ĠHello"), s.endOfText, s.noSpeech, s.timestampBegin + 50};
  EXPECT_EQ(t.decode(ids), " Hello");
  EXPECT_EQ(segmentText(t, ids), "Hello");                                     // the leading space goes
  EXPECT_EQ(segmentText(t, std::vector<int>{t.id("Ġ"), t.id("ĠHi")}), " Hi");  // only one of them
}

TEST(Text, RepetitionCompressesAboveTheFallbackRatio) {
  std::string loop;
  for (int i = 0; i < 12; ++i) loop += " And Mr. John Dashwood had then leisure.";
  EXPECT_GT(compressionRatio(loop), Fallback::kCompressionRatio);
  EXPECT_LT(compressionRatio(" And Mr. John Dashwood had then leisure to consider how much there might be prudently "
                             "in his power to do for them."),
            Fallback::kCompressionRatio);
  EXPECT_EQ(compressionRatio(""), 0);
}

TEST(Text, APhraseThreeTimesInARowRepeatsItselfWhereTheRatioMissesIt) {
  // What tiny wrote for a sentence in white noise at 0 dB: too short to compress well.
  EXPECT_LT(compressionRatio(" The Hercadou is the Hercadou, the Hercadou, the Hercadou, the Hercadou."),
            Fallback::kCompressionRatio);
  const int tb = tinyModel()->tokenizer().special().timestampBegin;
  struct Case {
    std::vector<int> tokens;
    bool repeats;
  };
  const std::vector<Case> cases = {
      {{10, 11, 12, 13, 14, 15, 16}, false},
      {{10, 11, 12, 11, 12, 11, 12, 13}, true},  // a run of two, three times
      {{10, 11, 12, 11, 12, 13}, false},         // twice is no loop
      {{tb, 20, 21, tb + 50, tb + 50, 20, 21, tb + 90, tb + 90, 20, 21, tb + 120},
       true},  // one segment's text again and again
      {{7, 7, 7}, true},
      {{1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {{tb, tb + 10, tb + 10, tb + 20, tb + 20}, false},  // timestamps alone are no text
      {{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(repeatsItself(cases[i].tokens, tb), cases[i].repeats) << i;
}

}  // namespace
}  // namespace whisper::test
