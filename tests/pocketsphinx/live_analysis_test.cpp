// Live sound through start(input): provisional results while an utterance goes on, one final
// result at its end, and the end of the results on finalize or cancel.

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "pocketsphinx/sound.h"
#include "pocketsphinx/support.h"
#include "support/word_error_rate.h"

namespace pocketsphinx_test {
namespace {

Joined speechWithGaps() {
  std::vector<Sound> pieces;
  for (const char* name : {"sense_and_sensibility_01_austen_64kb-0880", "sense_and_sensibility_01_austen_64kb-0930"}) {
    pieces.push_back(readWav(kLibrivox / (std::string(name) + ".wav")));
  }
  return joinWithGaps(pieces, 1.5);
}

// Plays the sound into one analyzer for `modules` from another thread in buffers of 0.1 s, as a
// listener does, then finishes the input and the analysis.
void listen(speech::SpeechEngine& engine, const Sound& sound, const speech::Modules& modules) {
  auto analyzer = engine.makeAnalyzer(modules);
  const auto format = engine.bestAvailableAudioFormat(modules);
  ASSERT_TRUE(format);
  analyzer->prepareToAnalyze(*format);
  speech::InputSequence input;
  std::jthread device([&] {
    for (auto& buffer : buffers(sound, 1600)) input.push(speech::AnalyzerInput(buffer));
    input.finish();
  });
  analyzer->start(input);
  analyzer->finalizeAndFinishThroughEndOfInput();
}

std::vector<speech::Result> listen(speech::SpeechEngine& engine, const Sound& sound) {
  auto transcriber = engine.makeTranscriber("en_US", {true, true}, {true});
  listen(engine, sound, {transcriber});
  return allResults(*transcriber);
}

TEST(PocketSphinxLiveAnalysis, ProvisionalResultsComeBeforeEachFinalOne) {
  const Joined joined = speechWithGaps();
  auto engine = pocketsphinx::makeEngine();
  MemorySoundFile file(joined.sound);
  const FileAnalysis reference = analyseFile(*engine, file);
  // A live transcriber, and one without volatile results beside it on the same analyzer.
  auto live = engine->makeTranscriber("en_US", {true, true}, {true});
  auto plain = engine->makeTranscriber("en_US", {}, {true});
  listen(*engine, joined.sound, {live, plain});
  const auto results = allResults(*live);
  const auto plainResults = allResults(*plain);

  std::vector<speech::Result> finals;
  size_t provisionalSinceFinal = 0, provisional = 0;
  double previousEnd = 0;
  for (const auto& result : results) {
    EXPECT_FALSE(result.text.empty());
    EXPECT_GE(result.range.start, previousEnd - 1e-9) << result.text;
    EXPECT_GT(result.range.duration, 0) << result.text;
    EXPECT_LE(result.range.end(), joined.sound.seconds()) << result.text;
    if (result.isFinal) {
      EXPECT_GT(provisionalSinceFinal, 0u) << "no provisional result before " << result.text;
      provisionalSinceFinal = 0;
      previousEnd = result.range.end();
      finals.push_back(result);
    } else {
      ++provisionalSinceFinal;
      ++provisional;
    }
  }
  EXPECT_EQ(provisionalSinceFinal, 0u) << "provisional results after the last final one";
  // At most one per 0.25 s of sound.
  EXPECT_LE(double(provisional), joined.sound.seconds() / 0.25);
  // The same utterances, words and times as the same sound read from a file; the transcriber
  // without volatile results gets those alone.
  ASSERT_EQ(finals.size(), reference.results.size());
  ASSERT_EQ(plainResults.size(), reference.results.size());
  for (size_t i = 0; i < finals.size(); ++i) {
    for (const speech::Result* result : std::array<const speech::Result*, 2>{&finals[i], &plainResults[i]}) {
      EXPECT_TRUE(result->isFinal);
      EXPECT_EQ(result->text, reference.results[i].text);
      EXPECT_DOUBLE_EQ(result->range.start, reference.results[i].range.start);
      EXPECT_DOUBLE_EQ(result->range.end(), reference.results[i].range.end());
    }
  }
}

TEST(PocketSphinxLiveAnalysis, TheUtteranceGoingOnAtTheEndBecomesFinal) {
  const Sound speech = cut(readWav(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav"), 4.0);
  auto engine = pocketsphinx::makeEngine();
  const auto results = listen(*engine, speech);
  ASSERT_GE(results.size(), 2u);
  EXPECT_TRUE(results.back().isFinal);
  for (size_t i = 0; i + 1 < results.size(); ++i) EXPECT_FALSE(results[i].isFinal) << results[i].text;
  EXPECT_GT(results.back().range.end(), 3.5);
  EXPECT_LE(results.back().range.end(), 4.0);
}

// Cancels the analysis when the file has been read up to a point.
TEST(PocketSphinxCancel, EndsTheResultsAndTheAnalysisAtOnce) {
  const Joined joined = speechWithGaps();
  // One decoder has delivered the first recording's words by then; decoders sharing the file out
  // may not have cut it yet.
  for (const size_t decoders : {1, 2}) {
    auto engine = pocketsphinx::makeEngine({.decoders = decoders});
    auto transcriber = engine->makeTranscriber("en_US", {}, {true});
    auto analyzer = engine->makeAnalyzer({transcriber});
    MemorySoundFile file(joined.sound);
    // Well inside the second recording: the first one has ended, the second hasn't.
    const int64_t cancelAt = int64_t((joined.parts[1].start + 1.0) * 16000);
    int reads = 0, readsAfterCancel = 0;
    file.onRead = [&](int64_t position) {
      ++reads;
      if (transcriber->results().finished()) ++readsAfterCancel;
      if (position >= cancelAt && !transcriber->results().finished()) analyzer->cancelAndFinishNow();
    };
    EXPECT_FALSE(analyzer->analyzeSequence(file)) << decoders;
    EXPECT_TRUE(transcriber->results().finished()) << decoders;
    EXPECT_EQ(readsAfterCancel, 0) << decoders;
    EXPECT_LT(file.position(), int64_t(joined.sound.frames())) << decoders;
    // The first recording's words came before the cancel; nothing from later sound.
    const auto results = allResults(*transcriber);
    if (decoders == 1) {
      EXPECT_EQ(results.size(), 1u);
    }
    EXPECT_LE(results.size(), 1u) << decoders;
    for (const auto& result : results) EXPECT_LT(result.range.end(), joined.parts[1].start) << decoders;
    // Finalizing afterwards is a no-op.
    analyzer->finalizeAndFinish(joined.sound.seconds());
    EXPECT_FALSE(transcriber->results().pop()) << decoders;
  }
}

TEST(PocketSphinxCancel, FromAnotherThreadWhileDecodingEndsTheResults) {
  const Joined joined = speechWithGaps();
  auto engine = pocketsphinx::makeEngine();
  auto transcriber = engine->makeTranscriber("en_US", {true, true}, {true});
  auto analyzer = engine->makeAnalyzer({transcriber});
  speech::InputSequence input;
  for (auto& buffer : buffers(joined.sound, 1600)) input.push(speech::AnalyzerInput(buffer));
  std::jthread analysing([&] { analyzer->start(input); });
  ASSERT_TRUE(transcriber->results().pop());  // decoding has begun
  analyzer->cancelAndFinishNow();
  allResults(*transcriber);  // ends
  input.finish();
  analysing.join();
  EXPECT_TRUE(transcriber->results().finished());
}

TEST(PocketSphinxCancel, SoundAfterTheEndIsIgnored) {
  const Joined joined = speechWithGaps();
  auto engine = pocketsphinx::makeEngine();
  auto transcriber = engine->makeTranscriber("en_US", {true, true}, {true});
  auto analyzer = engine->makeAnalyzer({transcriber});
  analyzer->prepareToAnalyze({16000, 1});
  analyzer->finalizeAndFinishThroughEndOfInput();
  EXPECT_TRUE(transcriber->results().finished());

  speech::InputSequence input;
  for (auto& buffer : buffers(joined.sound, 1600)) input.push(speech::AnalyzerInput(buffer));
  input.finish();
  analyzer->start(input);
  MemorySoundFile file(joined.sound);
  EXPECT_FALSE(analyzer->analyzeSequence(file));
  EXPECT_EQ(file.position(), 0);
  analyzer->finalizeAndFinishThroughEndOfInput();
  analyzer->cancelAndFinishNow();
  EXPECT_FALSE(transcriber->results().pop());
}

}  // namespace
}  // namespace pocketsphinx_test
