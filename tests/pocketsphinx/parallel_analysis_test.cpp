// Files shared out between several decoders: the words and times of a single pass, in time order,
// whichever piece is done first; one decoder is pocketsphinx_continuous word for word.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>

#include "pocketsphinx/sound.h"
#include "pocketsphinx/support.h"

namespace pocketsphinx_test {
namespace {

// The five recordings, each followed by `gap` seconds of quiet, through a single decoder.
struct SinglePass {
  Joined joined;
  FileAnalysis analysis;
};

SinglePass runSinglePass(double gap, double streamRestartSeconds = 3600) {
  SinglePass out;
  std::vector<Sound> pieces;
  for (const auto& recording : librivox()) pieces.push_back(readWav(recording.path()));
  out.joined = joinWithGaps(pieces, gap);
  auto engine = pocketsphinx::makeEngine({.streamRestartSeconds = streamRestartSeconds, .decoders = 1});
  MemorySoundFile file(out.joined.sound);
  out.analysis = analyseFile(*engine, file);
  return out;
}

// Pauses as people make them.
const SinglePass& singlePass() {
  static const SinglePass shared = runSinglePass(1.5);
  return shared;
}

// Pauses longer than a piece's warm-up: a decoder then learns nothing of the speech before its
// piece but what it is handed.
const SinglePass& singlePassWithLongPauses() {
  static const SinglePass shared = runSinglePass(16);
  return shared;
}

// The decoder's stream started again at the first silence after each 10 s: a piece begins there,
// with a front end as fresh as the single pass's.
const SinglePass& singlePassWithStreamRestarts() {
  static const SinglePass shared = runSinglePass(1.5, 10);
  return shared;
}

// The same utterances with the same words, times within 30 ms (the front end's frames are 10 ms;
// a piece's decoder frames the sound from its own start), one after the other.
void expectSinglePass(const std::vector<speech::Result>& results, const SinglePass& pass, const std::string& what) {
  const auto& single = pass.analysis.results;
  ASSERT_EQ(results.size(), single.size())
      << what << "\n  shared out: " << textOf(results) << "\n  single:     " << textOf(single);
  double previousEnd = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].isFinal) << what;
    EXPECT_EQ(results[i].text, single[i].text) << what << " #" << i;
    EXPECT_NEAR(results[i].range.start, single[i].range.start, 0.03) << what << " #" << i;
    EXPECT_NEAR(results[i].range.end(), single[i].range.end(), 0.03) << what << " #" << i;
    EXPECT_GE(results[i].range.start, previousEnd) << what << " #" << i;
    previousEnd = results[i].range.end();
  }
}

TEST(PocketSphinxSharedOut, OneDecoderTranscribesAsPocketSphinxContinuousDoes) {
  const auto& single = singlePass();
  const auto wav = std::filesystem::temp_directory_path() / ("pellix-joined-" + std::to_string(getpid()) + ".wav");
  writeWav(wav, single.joined.sound);
  const std::string continuous = continuousTranscript(wav);
  std::filesystem::remove(wav);
  ASSERT_TRUE(single.analysis.analysed);
  EXPECT_DOUBLE_EQ(*single.analysis.analysed, double(single.joined.sound.frames()) / 16000);
  EXPECT_GE(single.analysis.results.size(), 5u);
  EXPECT_EQ(textOf(single.analysis.results), continuous);

  // One decoder never cuts the file.
  std::atomic<int> pieces = 0;
  auto engine = pocketsphinx::makeEngine({.decoders = 1, .pieceSeconds = 1, .pieceDecoded = [&](size_t) { ++pieces; }});
  MemorySoundFile file(cut(single.joined.sound, 9));
  analyseFile(*engine, file);
  EXPECT_EQ(pieces, 0);
}

TEST(PocketSphinxSharedOut, PiecesOnSeveralDecodersGiveTheSinglePassWordsAndTimes) {
  const struct {
    const char* sound;
    const SinglePass& (*pass)();
    double streamRestartSeconds;
    size_t decoders;
    double pieceSeconds;
    size_t fewestPieces;
  } cases[] = {
      {"short pauses", singlePass, 3600, 3, 4, 5},  // a piece for each recording
      {"short pauses", singlePass, 3600, 2, 0, 3},  // as long as the file's length makes them
      {"long pauses", singlePassWithLongPauses, 3600, 2, 4, 5},
      {"short pauses, streams restarted", singlePassWithStreamRestarts, 10, 2, 30, 3},  // cut at the restarts only
  };
  for (const auto& c : cases) {
    const SinglePass& single = c.pass();
    const std::string what = std::string(c.sound) + ", " + std::to_string(c.decoders) + " decoders, pieces of " +
                             std::to_string(c.pieceSeconds) + " s";
    std::atomic<size_t> pieces = 0;
    auto engine = pocketsphinx::makeEngine({.streamRestartSeconds = c.streamRestartSeconds,
                                            .decoders = c.decoders,
                                            .pieceSeconds = c.pieceSeconds,
                                            .pieceDecoded = [&](size_t) { ++pieces; }});
    MemorySoundFile file(single.joined.sound);
    const FileAnalysis analysis = analyseFile(*engine, file);
    ASSERT_TRUE(analysis.analysed) << what;
    EXPECT_DOUBLE_EQ(*analysis.analysed, *single.analysis.analysed) << what;
    EXPECT_GE(pieces + 1, c.fewestPieces) << what;  // the last piece waits for the finalize
    expectSinglePass(analysis.results, single, what);
  }
}

TEST(PocketSphinxSharedOut, WordsComeInTimeOrderWhenALaterPieceIsDoneFirst) {
  const auto& single = singlePass();
  std::mutex mutex;
  std::condition_variable secondDone;
  std::vector<size_t> order;
  std::vector<speech::Result> beforeFirstDone;
  std::shared_ptr<speech::Transcriber> transcriber;
  // The first piece is held back until the second is done; meanwhile only its own words are out.
  auto engine = pocketsphinx::makeEngine({.decoders = 2, .pieceSeconds = 4, .pieceDecoded = [&](size_t piece) {
                                            std::unique_lock lock(mutex);
                                            if (piece == 0) {
                                              // Counted as done once the second piece is.
                                              secondDone.wait_for(lock, std::chrono::minutes(2), [&] {
                                                return std::find(order.begin(), order.end(), 1) != order.end();
                                              });
                                            }
                                            order.push_back(piece);
                                            if (piece == 1) secondDone.notify_all();
                                            if (piece != 0) return;
                                            bool finished = false;
                                            for (auto& result : transcriber->results().drain(finished)) {
                                              beforeFirstDone.push_back(std::move(result));
                                            }
                                          }});
  transcriber = engine->makeTranscriber("en_US", {}, {true});
  auto analyzer = engine->makeAnalyzer({transcriber});
  MemorySoundFile file(single.joined.sound);
  const auto analysed = analyzer->analyzeSequence(file);
  ASSERT_TRUE(analysed);
  analyzer->finalizeAndFinish(*analysed);
  std::vector<speech::Result> results = beforeFirstDone;
  for (auto& result : allResults(*transcriber)) results.push_back(std::move(result));

  const auto first = std::find(order.begin(), order.end(), 0), second = std::find(order.begin(), order.end(), 1);
  ASSERT_NE(first, order.end());
  ASSERT_NE(second, order.end());
  EXPECT_LT(second, first);
  // The first piece's words went out as it decoded them, the second's waited for it.
  ASSERT_FALSE(beforeFirstDone.empty());
  EXPECT_LT(beforeFirstDone.size(), single.analysis.results.size());
  EXPECT_LE(beforeFirstDone.back().range.end(), single.joined.parts[1].start);
  expectSinglePass(results, single, "first piece held back");
}

}  // namespace
}  // namespace pocketsphinx_test
