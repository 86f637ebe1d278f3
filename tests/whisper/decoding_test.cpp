// The decoding rules, checked on what the real model produces for real speech.
#include "decoding.h"
#include "encoder.h"
#include "mel.h"
#include "support.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>

namespace whisper::test {
namespace {

class Window : public ::testing::Test {
 protected:
  DecodeResult decode(const std::vector<float>& sound, const DecodeSettings& settings = {}) {
    mel_.compute(sound, kWindowFrames, frames_);
    decoder_.setAudio(encoder_.run(frames_, kWindowFrames), kWindowFrames / 2);
    return decoder_.decodeWithFallback(settings);
  }

  std::shared_ptr<const Model> model_ = tinyModel();
  LogMel mel_{80};
  Encoder encoder_{model_};
  WindowDecoder decoder_{model_, model_->languageToken("en")};
  std::vector<float> frames_ = std::vector<float>(80 * kWindowFrames);
};

TEST_F(Window, TimestampsOpenTheTextComeInPairsAndNeverDecrease) {
  const int tb = model_->tokenizer().special().timestampBegin;
  // Two utterances in one window give more than one segment to check.
  auto sound = readWav(librivox()[1].wav).samples;
  const auto second = readWav(librivox()[4].wav).samples;
  sound.insert(sound.end(), 16000, 0.0f);
  sound.insert(sound.end(), second.begin(), second.end());

  const DecodeResult r = decode(sound);
  ASSERT_TRUE(r.completed);
  ASSERT_GE(r.tokens.size(), 4u);
  EXPECT_GE(r.tokens.front(), tb);
  EXPECT_LE(r.tokens.front(), tb + 50);  // at most 1.0 s
  int last = tb;
  std::size_t timestamps = 0, run = 0;
  for (const int t : r.tokens) {
    if (t >= tb) {
      EXPECT_GE(t, last);
      last = t;
      ++timestamps;
      ++run;
      EXPECT_LE(run, 2u);  // never three timestamps in a row
    } else {
      EXPECT_EQ(timestamps % 2, 1u) << "text outside an open segment";
      run = 0;
    }
  }
  EXPECT_GE(timestamps, 4u);
  EXPECT_EQ(r.temperature, 0.0);
  EXPECT_LT(r.noSpeechProb, 0.1);
  EXPECT_GT(r.avgLogprob, -0.5);
}

TEST_F(Window, SuppressedTokensNeverAppear) {
  const auto& suppressed = model_->suppressTokens();
  const SpecialTokens& s = model_->tokenizer().special();
  for (const auto& recording : librivox()) {
    const DecodeResult r = decode(readWav(recording.wav).samples);
    for (const int t : r.tokens) {
      EXPECT_FALSE(std::binary_search(suppressed.begin(), suppressed.end(), t)) << t;
      EXPECT_TRUE(t < s.endOfText || t >= s.timestampBegin) << t;
    }
    EXPECT_FALSE(r.tokens.size() > 1 && r.tokens[1] == 220) << "a blank opening the text";
  }
}

TEST_F(Window, WithoutTimestampsTheTextHasNone) {
  DecodeSettings settings;
  settings.timestamps = false;
  const DecodeResult r = decode(readWav(librivox()[0].wav).samples, settings);
  ASSERT_FALSE(r.tokens.empty());
  for (const int t : r.tokens) EXPECT_LT(t, model_->tokenizer().special().endOfText);
  EXPECT_LE(wordErrors(words(librivox()[0].reference), words(model_->tokenizer().decode(r.tokens))), 2u);
}

TEST_F(Window, SilenceIsJudgedToHoldNoSpeech) {
  const DecodeResult r = decode(silence(10));
  EXPECT_GT(r.noSpeechProb, Fallback::kNoSpeech);
}

TEST_F(Window, LengthLimitAndLoopStopEndDecoding) {
  DecodeSettings settings;
  settings.maxTokens = 5;
  const auto sound = readWav(librivox()[0].wav).samples;
  mel_.compute(sound, kWindowFrames, frames_);
  decoder_.setAudio(encoder_.run(frames_, kWindowFrames), kWindowFrames / 2);
  DecodeResult r = decoder_.decode(settings, 0.0);
  EXPECT_EQ(r.tokens.size(), 5u);
  EXPECT_FALSE(r.completed);

  settings = {};
  settings.endTime = 2.0;  // the first timestamp at or past 2 s ends it
  r = decoder_.decode(settings, 0.0);
  ASSERT_FALSE(r.tokens.empty());
  const int tb = model_->tokenizer().special().timestampBegin;
  EXPECT_GE(r.tokens.back(), tb + 100);
  EXPECT_EQ(std::count_if(r.tokens.begin(), r.tokens.end(), [&](int t) { return t >= tb + 100; }), 1);
}

// Speech up to the sound's end: tiny opens a segment at 24 s and ends there, as it does wherever
// speech runs on past a window. Told that the speech ends inside the window, it transcribes it.
TEST_F(Window, ASegmentOpenedBeforeTheSpeechEndsGetsItsText) {
  const int tb = model_->tokenizer().special().timestampBegin;
  const auto recordings = librivox();
  std::vector<float> sound;
  std::vector<std::string> reference;
  for (std::size_t k = 3; sound.size() < 16000 * 31; ++k) {
    const auto& r = recordings[k % recordings.size()];
    const auto wav = readWav(r.wav).samples;
    sound.insert(sound.end(), wav.begin(), wav.end());
    sound.insert(sound.end(), 19200, 0.0f);
    for (const auto& w : words(r.reference)) reference.push_back(w);
  }
  sound.resize(16000 * 29);
  const auto endsOpen = [&](const DecodeResult& r, double before) {
    const std::size_t n = r.tokens.size();
    return n >= 2 && r.tokens[n - 1] >= tb && r.tokens[n - 2] >= tb && (r.tokens[n - 1] - tb) * 0.02 < before;
  };
  const DecodeResult plain = decode(sound);
  ASSERT_TRUE(endsOpen(plain, 28.0)) << "the fixture no longer ends on an opening timestamp";

  DecodeSettings settings;
  settings.speechEnd = 29.0;
  const DecodeResult told = decode(sound, settings);
  EXPECT_FALSE(endsOpen(told, 28.0));
  const auto before = words(model_->tokenizer().decode(plain.tokens)),
             after = words(model_->tokenizer().decode(told.tokens));
  ASSERT_GE(after.size(), before.size() + 5);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  // The added words are the recordings' own (the last may be cut off at the sound's end).
  std::size_t known = 0;
  for (std::size_t i = before.size(); i < after.size(); ++i)
    known += std::find(reference.begin(), reference.end(), after[i]) != reference.end();
  EXPECT_GE(known + 1, after.size() - before.size());
}

TEST_F(Window, SamplingAboveZeroTemperatureStillTranscribes) {
  const auto sound = readWav(librivox()[1].wav).samples;
  mel_.compute(sound, kWindowFrames, frames_);
  decoder_.setAudio(encoder_.run(frames_, kWindowFrames), kWindowFrames / 2);
  const DecodeResult r = decoder_.decode({}, 0.4);
  EXPECT_TRUE(r.completed);
  EXPECT_LE(wordErrors(words(librivox()[1].reference), words(model_->tokenizer().decode(r.tokens))), 3u);
  EXPECT_EQ(r.temperature, 0.4);
}

TEST_F(Window, ADraftChangesTheWorkNotTheResult) {
  // Two utterances: a long greedy text to check a draft against.
  auto sound = readWav(librivox()[0].wav).samples;
  const auto second = readWav(librivox()[3].wav).samples;
  sound.insert(sound.end(), 8000, 0.0f);
  sound.insert(sound.end(), second.begin(), second.end());
  mel_.compute(sound, kWindowFrames, frames_);
  decoder_.setAudio(encoder_.run(frames_, kWindowFrames), kWindowFrames / 2);
  const DecodeResult plain = decoder_.decode({}, 0.0);
  ASSERT_GE(plain.tokens.size(), 40u);

  std::vector<int> wrongInTheMiddle = plain.tokens;
  wrongInTheMiddle[wrongInTheMiddle.size() / 2] = 262;  // " the"
  std::vector<int> longer = plain.tokens;
  longer.insert(longer.end(), {262, 262, 262});
  const std::vector<std::pair<const char*, std::vector<int>>> drafts = {
      {"the same text", plain.tokens},
      {"its first half", std::vector<int>(plain.tokens.begin(), plain.tokens.begin() + plain.tokens.size() / 2)},
      {"a token wrong in the middle", wrongInTheMiddle},
      {"more than comes out", longer},
      {"wrong from the start", {plain.tokens.front() + 1, 262}},
  };
  for (const auto& [name, draft] : drafts) {
    DecodeSettings settings;
    settings.draft = draft;
    const long long batchedBefore = decoder_.batchedSteps(), sequentialBefore = decoder_.sequentialSteps();
    const DecodeResult r = decoder_.decode(settings, 0.0);
    EXPECT_EQ(r.tokens, plain.tokens) << name;
    EXPECT_EQ(r.completed, plain.completed) << name;
    EXPECT_NEAR(r.avgLogprob, plain.avgLogprob, 1e-3) << name;
    // Every token the draft got right came from a batch.
    std::size_t agreed = 0;
    while (agreed < std::min(draft.size(), plain.tokens.size()) && draft[agreed] == plain.tokens[agreed]) ++agreed;
    const long long batched = decoder_.batchedSteps() - batchedBefore;
    EXPECT_EQ(batched, static_cast<long long>(agreed)) << name;
    EXPECT_EQ(batched + decoder_.sequentialSteps() - sequentialBefore, static_cast<long long>(plain.tokens.size()))
        << name;
  }
}

// The real model with its decoder's last layer norm made constant: every step's logits are the
// same, one token far above the rest at every temperature, so decoding loops on it to the length
// limit whatever the sound. The loop is cut off as a repetition, like a loop of any other run.
TEST(Fallback, ALoopOnOneTokenAtEveryTemperatureIsCutOff) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::temp_directory_path() / ("whisper-one-token-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  for (const auto& name : Model::requiredFiles())
    if (name != "model.safetensors") fs::copy_file(fs::path(WHISPER_TEST_MODEL) / name, folder / name);
  std::string file;
  {
    std::ifstream in(fs::path(WHISPER_TEST_MODEL) / "model.safetensors", std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::uint64_t headerSize = 0;
  std::memcpy(&headerSize, file.data(), 8);
  const auto header = nlohmann::json::parse(file.substr(8, headerSize));
  const auto at = [&](const char* name) {
    return file.data() + 8 + headerSize + header[name]["data_offsets"][0].get<std::size_t>();
  };
  const std::size_t width = 384;
  std::vector<float> row(width);
  std::memcpy(row.data(), at("model.decoder.embed_tokens.weight"), width * 4);
  // Logits along token 0's embedding: one token (whichever lies furthest that way) far above the
  // others at every temperature, whatever the sound.
  float square = 0;
  for (const float v : row) square += v * v;
  for (float& v : row) v *= 2000 / square;
  std::memset(at("model.decoder.layer_norm.weight"), 0, width * 4);
  std::memcpy(at("model.decoder.layer_norm.bias"), row.data(), width * 4);
  std::ofstream(folder / "model.safetensors", std::ios::binary) << file;
  const auto model = Model::load(folder);
  fs::remove_all(folder);

  setThreads(1);  // a decoder's own, as a file's decoders each have
  LogMel mel(80);
  std::vector<float> frames(80 * kWindowFrames);
  mel.compute(readWav(librivox()[0].wav).samples, kWindowFrames, frames);
  Encoder encoder(model);
  WindowDecoder decoder(model, model->languageToken("en"));
  decoder.setAudio(encoder.run(frames, kWindowFrames), kWindowFrames / 2);
  const int tb = model->tokenizer().special().timestampBegin;
  DecodeSettings settings;
  settings.maxTokens = 60;
  const DecodeResult loop = decoder.decode(settings, 1.0);
  ASSERT_EQ(loop.tokens.size(), 60u) << "the fixture no longer loops";
  const int token = loop.tokens.back();
  EXPECT_EQ(std::count(loop.tokens.begin(), loop.tokens.end(), token), std::ptrdiff_t(loop.tokens.size()) - 1);
  EXPECT_TRUE(loop.repeats);

  const DecodeResult kept = decoder.decodeWithFallback(settings);
  EXPECT_TRUE(kept.poor);
  EXPECT_EQ(kept.tokens, (std::vector<int>{loop.tokens.front(), token}));
  EXPECT_FALSE(repeatsItself(kept.tokens, tb));
}

TEST(Language, APriorWinsACloseCallAndOnlyThat) {
  // Logits of four language tokens (ids 1–4) among six; the prior's factor is 4, and another
  // language needs half the probability.
  const double close = std::log(kLanguagePriorFactor) - 0.1, far = std::log(kLanguagePriorFactor) + 0.1;
  const auto ln = [](double p) { return static_cast<float>(std::log(p)); };
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    std::vector<float> logits;
    int prior;
    int chosen;
  };
  const std::vector<int> languages = {1, 2, 3, 4};
  const Case cases[] = {
      {"no prior: the likeliest", {9, 0, 3, 1, 0, 0}, -1, 2},
      {"no prior: the likeliest however unsure", {9, 0, 0.1f, 0, 0, 0}, -1, 2},
      // 4.5 of 10: more than four times the prior's 0.5, but less than half.
      {"another, more likely by far but unsure, loses to the prior", {0, ln(4.5), ln(2.5), ln(2.5), ln(0.5), 0}, 4, 4},
      {"another, likely by far and sure, wins", {0, ln(20), ln(2.5), ln(2.5), ln(0.5), 0}, 4, 1},
      {"a close call goes to the prior", {9, 0, static_cast<float>(close), 0, 0, 0}, 1, 1},
      {"a clear one does not", {9, 0, static_cast<float>(far), 0, 0, 0}, 1, 2},
      {"the prior likeliest anyway", {0, 5, 1, 2, 3, 0}, 1, 1},
      {"tokens that are no language don't count", {9, 0, 1, 0, 0, 9}, -1, 2},
      {"-inf and NaN are never chosen", {0, -inf, std::nanf(""), -3, -inf, 0}, 2, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseLanguage(c.logits, languages, c.prior), c.chosen) << c.what;
  EXPECT_EQ(chooseLanguage(std::vector<float>(6, -inf), languages, 1), -1);
}

TEST_F(Window, TheLanguageSpokenIsDetectedWhateverThePrior) {
  const int en = model_->languageToken("en"), de = model_->languageToken("de");
  const auto english = readWav(librivox()[0].wav).samples;
  const auto german = speech("de", "Der alte Mann ging jeden Morgen mit seinem Hund im Park spazieren.");
  for (const auto& [sound, spoken, other] : {std::tuple(english, en, de), std::tuple(german, de, en)}) {
    mel_.compute(sound, kWindowFrames, frames_);
    decoder_.setAudio(encoder_.run(frames_, kWindowFrames), kWindowFrames / 2);
    EXPECT_EQ(decoder_.detectLanguage(-1), spoken);
    EXPECT_EQ(decoder_.detectLanguage(other), spoken);
    EXPECT_EQ(decoder_.detectLanguage(spoken), spoken);
  }
}

}  // namespace
}  // namespace whisper::test

namespace whisper::test {
namespace {

// Token sequences as they grow, checked as each token comes. Text tokens are below 100 here,
// timestamps from 100. A segment that starts over within itself keeps its first pass: cutting
// back to the segment's opening timestamp left small with no text for a whole live utterance.
TEST(Loop, ARepetitionIsCutOffAndWhatCameOnceIsKept) {
  constexpr int tb = 100;
  struct Case {
    const char* name;
    std::vector<int> tokens, kept;  // kept is empty when no loop is found
  };
  const std::vector<Case> cases = {
      {"one token three times", {tb, 1, 2, 7, 7, 7}, {tb, 1, 2, 7}},
      {"a run three times", {tb, 1, 2, 3, 2, 3, 2, 3}, {tb, 1, 2, 3}},
      {"the first segment starts over", {tb, 1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6}, {tb, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"a segment repeats an earlier one",
       {tb, 1, 2, 3, 4, 5, 6, tb + 50, tb + 50, 9, 1, 2, 3, 4, 5, 6},
       {tb, 1, 2, 3, 4, 5, 6, tb + 50, tb + 50}},
      {"no phrase came before", {tb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> grown;
    bool loop = false;
    for (const int t : c.tokens) {
      grown.push_back(t);
      if ((loop = endsInLoop(grown, tb))) break;
    }
    EXPECT_EQ(loop, !c.kept.empty()) << c.name;
    if (loop) {
      EXPECT_EQ(grown, c.kept) << c.name;
    }
  }
}

}  // namespace
}  // namespace whisper::test
