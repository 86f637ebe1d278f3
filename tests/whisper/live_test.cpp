// Live transcription: utterances found by the voice gate, provisional then final results.
#include "support.h"

#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <set>

namespace whisper::test {
namespace {

std::vector<LiveResult> listen(const std::vector<float>& sound, std::size_t block) {
  std::vector<LiveResult> results;
  Live live(tinyModel(), Options{"en", 2}, [&](const LiveResult& r) { results.push_back(r); });
  for (std::size_t at = 0; at < sound.size(); at += block)
    live.push(std::span(sound).subspan(at, std::min(block, sound.size() - at)));
  live.finish();
  return results;
}

std::vector<LiveResult> finals(const std::vector<LiveResult>& results) {
  std::vector<LiveResult> out;
  for (const auto& r : results)
    if (r.isFinal) out.push_back(r);
  return out;
}

TEST(Live, AnUtteranceGivesProvisionalResultsThenOneFinal) {
  const auto recording = librivox()[0];  // 7 s
  auto sound = silence(1);
  const auto wav = readWav(recording.wav);
  sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
  const auto after = silence(2);
  sound.insert(sound.end(), after.begin(), after.end());

  const auto results = listen(sound, 1600);  // 100 ms blocks, as a microphone gives them
  ASSERT_GE(results.size(), 3u);
  EXPECT_TRUE(results.back().isFinal);
  EXPECT_EQ(finals(results).size(), 1u);
  std::size_t provisional = 0;
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_FALSE(r.isFinal);
    ++provisional;
    EXPECT_FALSE(r.text.empty());
    if (i > 0) {
      EXPECT_NE(r.text, results[i - 1].text);  // only when the text changed
    }
    EXPECT_DOUBLE_EQ(r.start, results.back().start);
    EXPECT_GT(r.end, r.start);
  }
  // Provisional decodes are paced by what they cost, so a busy machine gets fewer of them.
  EXPECT_GE(provisional, 1u);
  const auto& final = results.back();
  std::printf("final [%.2f %.2f] %s\n", final.start, final.end, final.text.c_str());
  EXPECT_NEAR(final.start, 1.0, 0.4);
  EXPECT_NEAR(final.end, 1.0 + wav.seconds(), 0.5);
  EXPECT_LE(wordErrors(words(recording.reference), words(final.text)), 2u) << final.text;
}

TEST(Live, EachUtteranceOfAStreamEndsInItsOwnFinal) {
  std::vector<float> sound;
  std::vector<double> starts;
  std::string reference;
  for (const auto& r : librivox()) {
    const auto wav = readWav(r.wav);
    starts.push_back(static_cast<double>(sound.size()) / 16000);
    sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
    sound.insert(sound.end(), 24000, 0.0f);  // 1.5 s pause
    reference += r.reference + " ";
  }
  for (const std::size_t block : {std::size_t{320}, std::size_t{4000}}) {
    const auto results = finals(listen(sound, block));
    ASSERT_EQ(results.size(), starts.size()) << block;
    std::string text;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_NEAR(results[i].start, starts[i], 0.4) << i;
      if (i > 0) {
        EXPECT_GE(results[i].start, results[i - 1].end);
      }
      text += results[i].text + " ";
    }
    const auto ref = words(reference);
    EXPECT_LE(static_cast<double>(wordErrors(ref, words(text))), 0.15 * static_cast<double>(ref.size())) << text;
  }
}

TEST(Live, EachUtteranceIsInTheLanguageSpokenWhenItIsDetected) {
  const auto english = librivox()[0];
  const std::string sentence = "Der alte Mann ging jeden Morgen mit seinem Hund im Park spazieren.";
  auto sound = readWav(english.wav).samples;
  const auto pause = silence(2), german = speech("de", sentence);
  ASSERT_FALSE(german.empty());
  sound.insert(sound.end(), pause.begin(), pause.end());
  sound.insert(sound.end(), german.begin(), german.end());
  sound.insert(sound.end(), pause.begin(), pause.end());
  for (const char* prior : {"de", "en"}) {
    std::vector<LiveResult> results;
    Live live(tinyModel(), Options{prior, 2, true}, [&](const LiveResult& r) { results.push_back(r); });
    for (std::size_t at = 0; at < sound.size(); at += 1600)
      live.push(std::span(sound).subspan(at, std::min<std::size_t>(1600, sound.size() - at)));
    live.finish();
    const auto said = finals(results);
    ASSERT_EQ(said.size(), 2u) << prior;
    EXPECT_LE(wordErrors(words(english.reference), words(said[0].text)), 3u) << prior << ": " << said[0].text;
    const auto germanWords = words(sentence);
    std::size_t heard = 0;
    for (const auto& w : words(said[1].text))
      heard += std::find(germanWords.begin(), germanWords.end(), w) != germanWords.end();
    EXPECT_GE(heard, 3u) << prior << ": " << said[1].text;
  }
}

TEST(Live, AnUtteranceTheModelHearsInTheDesktopsLanguageKeepsTheLanguageOfTheOnesBefore) {
  // Portuguese on an English desktop. The second sentence, in this voice, alone is a close call
  // the desktop's English wins; after the first, heard as Portuguese, it is Portuguese too.
  const std::string first = "O mercado da cidade abre muito cedo, e os pescadores trazem o peixe fresco do mar.";
  const std::string second = "Eu gosto de ler livros antigos numa cadeira confortável perto da janela da sala.";
  const auto pause = silence(2);
  std::vector<float> sound;
  for (const auto& part : {speech("pt+f2", first, 140), pause, speech("pt+m3", second, 185), pause})
    sound.insert(sound.end(), part.begin(), part.end());
  std::vector<LiveResult> results;
  Live live(tinyModel(), Options{"en", 2, true}, [&](const LiveResult& r) { results.push_back(r); });
  for (std::size_t at = 0; at < sound.size(); at += 1600)
    live.push(std::span(sound).subspan(at, std::min<std::size_t>(1600, sound.size() - at)));
  live.finish();
  const auto said = finals(results);
  ASSERT_EQ(said.size(), 2u);
  for (const auto& [sentence, heard] : {std::pair(first, said[0].text), std::pair(second, said[1].text)}) {
    const auto spoken = words(sentence);
    std::set<std::string> found;
    for (const auto& w : words(heard))
      if (std::find(spoken.begin(), spoken.end(), w) != spoken.end()) found.insert(w);
    EXPECT_GE(found.size(), 3u) << heard;
  }
}

TEST(Live, AListenerThatFellBehindGetsLargerSteps) {
  // Everything at once: the utterance ends inside the push, so it is decoded once, finally.
  const auto wav = readWav(librivox()[0].wav);
  auto sound = wav.samples;
  sound.insert(sound.end(), 32000, 0.0f);
  const auto all = listen(sound, sound.size());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].isFinal);

  // Blocks of 3 s: at most one provisional decode per push.
  const auto results = listen(sound, 48000);
  const auto provisional = results.size() - finals(results).size();
  EXPECT_LE(provisional, (sound.size() + 47999) / 48000);
  EXPECT_EQ(finals(results).size(), 1u);
  EXPECT_EQ(finals(results)[0].text, all[0].text);
}

TEST(Live, LongSpeechIsCutInAPauseByTwentyFiveSeconds) {
  std::vector<float> sound;  // 32 s of speech without a pause long enough to end it
  auto recordings = librivox();
  recordings.push_back(recordings.front());
  std::vector<double> joins;  // where one recording ends and the next begins
  std::string said;
  for (const auto& r : recordings) {
    const auto wav = readWav(r.wav);
    sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
    joins.push_back(static_cast<double>(sound.size()) / 16000);
    said += r.reference + " ";
  }
  const auto results = finals(listen(sound, 80000));
  ASSERT_GE(results.size(), 2u);
  std::string heard;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_LE(r.end - r.start, 25.0 + 1e-6);
    heard += r.text + " ";
    if (i == 0) continue;
    // The cut is in the pause between two readings, not inside a word.
    const auto nearest = *std::min_element(
        joins.begin(), joins.end(), [&](double a, double b) { return std::abs(a - r.start) < std::abs(b - r.start); });
    EXPECT_NEAR(r.start, nearest, 0.5) << r.text;
  }
  EXPECT_LE(results.back().end, static_cast<double>(sound.size()) / 16000 + 1e-6);
  EXPECT_LE(wordErrors(words(said), words(heard)), 6u) << heard;
}

TEST(Live, NonFiniteSamplesAreHeardAsSilence) {
  // A few NaN and infinite samples just before the speech (in the sound kept before the gate
  // opened) give the final text that silence there gives.
  auto silent = silence(1);
  const auto wav = readWav(librivox()[0].wav);
  silent.insert(silent.end(), wav.samples.begin(), wav.samples.end());
  auto damaged = silent;
  for (std::size_t i = 16200; i < 16216; ++i) {
    silent[i] = 0.0f;
    damaged[i] = i % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
  }
  const auto text = [](const std::vector<LiveResult>& results) {
    std::string all;
    for (const auto& r : finals(results)) all += (all.empty() ? "" : " ") + r.text;
    return all;
  };
  const std::string expected = text(listen(silent, 1600));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(text(listen(damaged, 1600)), expected);
}

TEST(Live, SoundWithoutSpeechGivesNoResult) {
  std::mt19937 random(5);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  std::vector<float> noise(16000 * 8);
  for (auto& s : noise) s = normal(random);
  const std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"silence", silence(8)}, {"white noise", noise}, {"one sample", {0.5f}}, {"nothing", {}}};
  for (const auto& [name, sound] : cases) EXPECT_TRUE(listen(sound, 1600).empty()) << name;
}

}  // namespace
}  // namespace whisper::test

namespace whisper::test {
namespace {

// The five recordings with pauses of 1.5 s between them.
std::vector<float> fiveUtterances() {
  std::vector<float> sound;
  for (const auto& r : librivox()) {
    const auto wav = readWav(r.wav);
    sound.insert(sound.end(), wav.samples.begin(), wav.samples.end());
    sound.insert(sound.end(), 24000, 0.0f);
  }
  return sound;
}

TEST(Live, ProvisionalResultsComeBeforeTheirFinalAtMostOnePerSecond) {
  const auto results = listen(fiveUtterances(), 1600);
  ASSERT_EQ(finals(results).size(), 5u);
  std::size_t provisional = 0;
  const LiveResult* previous = nullptr;
  for (const auto& r : results) {
    if (r.isFinal) {
      EXPECT_GE(provisional, 1u) << "no provisional result before " << r.text;
      provisional = 0;
      previous = nullptr;
      continue;
    }
    if (previous != nullptr) {
      EXPECT_DOUBLE_EQ(r.start, previous->start);
      EXPECT_GE(r.end - previous->end, 1.0 - 1e-9) << r.text;
    }
    ++provisional;
    previous = &r;
  }
}

TEST(Live, ABacklogIsDecodedInLargeStepsOnceEachWithoutDroppingSound) {
  // Pushes of 2 s, as a listener that fell behind drains its queue: no provisional decode,
  // each utterance decoded at most twice (in its last pause, and at its end when speech
  // came back within the pause), the same finals as in real time.
  const auto sound = fiveUtterances();
  const auto inTime = finals(listen(sound, 1600));
  std::vector<LiveResult> behind;
  Live live(tinyModel(), Options{"en", 2}, [&](const LiveResult& r) { behind.push_back(r); });
  for (std::size_t at = 0; at < sound.size(); at += 32000)
    live.push(std::span(sound).subspan(at, std::min<std::size_t>(32000, sound.size() - at)));
  live.finish();

  const LiveStats& stats = live.stats();
  EXPECT_EQ(stats.provisionalDecodes, 0);
  EXPECT_EQ(stats.provisionals, 0);
  EXPECT_EQ(stats.finals, 5);
  EXPECT_LE(stats.earlyFinalDecodes + stats.finalDecodes, 2 * stats.finals);
  ASSERT_EQ(behind.size(), inTime.size());
  for (std::size_t i = 0; i < behind.size(); ++i) {
    EXPECT_TRUE(behind[i].isFinal);
    EXPECT_DOUBLE_EQ(behind[i].start, inTime[i].start) << i;
    EXPECT_DOUBLE_EQ(behind[i].end, inTime[i].end) << i;
    EXPECT_LE(wordErrors(words(inTime[i].text), words(behind[i].text)), 1u) << behind[i].text;
  }
}

}  // namespace
}  // namespace whisper::test
