// Whole files through analyzeSequence: the text, the times and the end of the results.

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "pocketsphinx/sound.h"
#include "pocketsphinx/support.h"
#include "support/word_error_rate.h"

namespace pocketsphinx_test {
namespace {

using testing_support::wordErrorRate;

// Final results, in time order, apart, and inside the sound.
void expectOrderedFinals(const std::vector<speech::Result>& results, double seconds, const std::string& what) {
  // Starting from 0 also rules out a negative first start. After a result ending at 2.0 s, one
  // starting at 2.0 passes and one at 1.9 fails.
  double previousEnd = 0;
  for (const auto& result : results) {
    EXPECT_TRUE(result.isFinal) << what;
    EXPECT_FALSE(result.text.empty()) << what;
    // A double space would betray a token dropped from the text without its separator.
    EXPECT_EQ(result.text.find("  "), std::string::npos) << what << ": " << result.text;
    // PocketSphinx marks sentence ends, silence and noise with tokens such as <s>, <sil> and
    // [NOISE], and alternative pronunciations as word(2). None of these may reach the user.
    EXPECT_EQ(result.text.find_first_of("<>[]()"), std::string::npos) << what << ": " << result.text;
    EXPECT_GE(result.range.start, previousEnd) << what << ": " << result.text;
    EXPECT_GT(result.range.duration, 0.1) << what << ": " << result.text;
    // The tolerance absorbs rounding when start and duration are added.
    EXPECT_LE(result.range.end(), seconds + 1e-9) << what << ": " << result.text;
    previousEnd = result.range.end();
  }
}

// Each recording goes through our engine and through pocketsphinx_continuous, and the two texts
// must be equal word for word. All the analyses of our side share one engine and run at the same
// time, so the test also covers concurrent use of an engine.
TEST(PocketSphinxFileAnalysis, TranscribesTheRecordingsAsPocketSphinxContinuousDoes) {
  const auto recordings = librivox();
  ASSERT_EQ(recordings.size(), 5u);
  StderrCapture standardError;
  auto engine = pocketsphinx::makeEngine();
  std::vector<std::future<FileAnalysis>> ours;
  std::vector<std::future<std::string>> theirs;
  std::vector<Sound> sounds;
  // All sounds are read before the first task starts, because the tasks refer to elements of this
  // vector and a later push_back could move them.
  for (const auto& recording : recordings) sounds.push_back(readWav(recording.path()));
  for (size_t i = 0; i < recordings.size(); ++i) {
    // The index is captured by value, since the loop changes it while the tasks run.
    ours.push_back(std::async(std::launch::async, [&, i] {
      MemorySoundFile file(sounds[i]);
      return analyseFile(*engine, file);
    }));
    theirs.push_back(std::async(std::launch::async, [&, i] { return continuousTranscript(recordings[i].path()); }));
  }
  double ourErrors = 0, theirErrors = 0, words = 0;
  for (size_t i = 0; i < recordings.size(); ++i) {
    const FileAnalysis analysis = ours[i].get();
    const std::string continuous = theirs[i].get();
    const std::string& name = recordings[i].name;
    ASSERT_TRUE(analysis.analysed) << name;
    EXPECT_DOUBLE_EQ(*analysis.analysed, double(sounds[i].frames()) / 16000) << name;
    ASSERT_FALSE(analysis.results.empty()) << name;
    expectOrderedFinals(analysis.results, sounds[i].seconds(), name);
    const std::string text = textOf(analysis.results);
    EXPECT_EQ(text, continuous) << name;
    // Rates are turned back into error counts so that longer recordings weigh more. Rates of 0.25
    // on 20 words and 0.5 on 10 make 10 errors in 30 words, 0.33 overall, where a plain mean would
    // say 0.375.
    const double n = double(testing_support::words(recordings[i].reference).size());
    ourErrors += wordErrorRate(recordings[i].reference, text) * n;
    theirErrors += wordErrorRate(recordings[i].reference, continuous) * n;
    words += n;
    std::printf("%s\n  ours:       %s\n  continuous: %s\n", name.c_str(), text.c_str(), continuous.c_str());
  }
  std::printf("word error rate: ours %.3f, pocketsphinx_continuous %.3f (%g words)\n", ourErrors / words,
              theirErrors / words, words);
  // The comparison of texts above doesn't stop the test, so when they differ this still tells
  // whether ours became worse.
  EXPECT_LE(ourErrors, theirErrors);
  EXPECT_LT(ourErrors / words, 0.5);  // real recognition, not noise
  EXPECT_EQ(standardError.text(), "");
}

// Three recordings with 1.5 s of quiet between them, analysed once and shared by the tests below.
struct JoinedRecordings {
  Joined joined;
  std::vector<std::string> references;
  // Made with the default engine settings; the format conversion test takes it as the expected
  // outcome.
  FileAnalysis analysis;
};

// The order counts: the joined parts and the references are matched to these names by index.
const char* const kJoinedNames[] = {"sense_and_sensibility_01_austen_64kb-0880",
                                    "sense_and_sensibility_01_austen_64kb-0930",
                                    "sense_and_sensibility_01_austen_64kb-0890"};

Joined joinedSound() {
  std::vector<Sound> pieces;
  for (const char* name : kJoinedNames) pieces.push_back(readWav(kLibrivox / (std::string(name) + ".wav")));
  return joinWithGaps(pieces, 1.5);
}

const JoinedRecordings& joinedRecordings() {
  // The static is filled on the first call, so whichever test runs first pays for the analysis,
  // and each can also run alone.
  static const JoinedRecordings shared = [] {
    JoinedRecordings out;
    out.joined = joinedSound();
    for (const char* name : kJoinedNames) out.references.push_back(referenceOf(name));
    auto engine = pocketsphinx::makeEngine();
    MemorySoundFile file(out.joined.sound);
    out.analysis = analyseFile(*engine, file);
    return out;
  }();
  return shared;
}

// Each result lies on one recording, every recording gets its words, and the ranges hold the
// speech: far louder than the quiet around them.
void expectRangesFollowTheSpeech(const JoinedRecordings& shared, const std::vector<speech::Result>& results) {
  const Joined& joined = shared.joined;
  expectOrderedFinals(results, joined.sound.seconds(), "joined");
  // The quiet level comes from the first gap, with 0.2 s trimmed at both ends to keep the edges of
  // speech out: 1.1 s of the 1.5 s remain.
  const double quiet = rms(joined.sound, joined.parts[0].end + 0.2, joined.parts[1].start - 0.2);
  std::vector<std::string> heard(joined.parts.size());
  for (const auto& result : results) {
    // Picks the first recording that ends after the result starts. A result starting in a gap is
    // therefore given to the next recording and fails the check of its start: with parts at 0 to 3
    // s and 4.5 to 8 s, a start at 3.2 picks the second and is below 4.45.
    size_t part = 0;
    while (part < joined.parts.size() && result.range.start >= joined.parts[part].end) ++part;
    ASSERT_LT(part, joined.parts.size()) << result.text << " starts at " << result.range.start;
    EXPECT_GE(result.range.start, joined.parts[part].start - 0.05) << result.text;
    EXPECT_LE(result.range.end(), joined.parts[part].end + 0.05) << result.text;
    // Eight times the quiet level is about 18 dB, so a range shifted largely into a gap would
    // fail.
    EXPECT_GT(rms(joined.sound, result.range.start, result.range.end()), 8 * quiet) << result.text;
    // Pauses may split a recording into several results; they are joined again to compare with the
    // whole reference.
    heard[part] += (heard[part].empty() ? "" : " ") + result.text;
  }
  // Each recording's text is its own, not another's: PocketSphinx gets about half the words right.
  for (size_t part = 0; part < joined.parts.size(); ++part) {
    // A recording without any result has an empty text and so an error rate of 1, which fails
    // here.
    const double own = wordErrorRate(shared.references[part], heard[part]);
    EXPECT_LT(own, 0.7) << shared.references[part] << " | " << heard[part];
    for (size_t other = 0; other < joined.parts.size(); ++other) {
      if (other == part) continue;
      EXPECT_LT(own, wordErrorRate(shared.references[other], heard[part])) << heard[part];
    }
  }
}

TEST(PocketSphinxFileAnalysis, TimeRangesLieOnTheSpeech) {
  const auto& shared = joinedRecordings();
  ASSERT_TRUE(shared.analysis.analysed);
  EXPECT_DOUBLE_EQ(*shared.analysis.analysed, double(shared.joined.sound.frames()) / 16000);
  expectRangesFollowTheSpeech(shared, shared.analysis.results);
}

TEST(PocketSphinxFileAnalysis, TimesStayRightAcrossDecoderStreamRestarts) {
  const auto& shared = joinedRecordings();
  // The gaps alone add up to 3 s, so a limit of 2 s is passed within this sound. Times that began
  // again at zero after a restart would break the order or land on the wrong recording. The words
  // needn't equal those of the default run.
  auto engine = pocketsphinx::makeEngine({.streamRestartSeconds = 2});
  MemorySoundFile file(shared.joined.sound);
  const FileAnalysis analysis = analyseFile(*engine, file);
  expectRangesFollowTheSpeech(shared, analysis.results);
}

TEST(PocketSphinxFileAnalysis, ConvertsSoundOfAnotherFormatFirst) {
  const auto& shared = joinedRecordings();
  auto engine = pocketsphinx::makeEngine();
  // The same sound, upsampled by 2 and in stereo, must give the same texts and times as the
  // original, so times have to be in seconds of the sound and not in frames of the file.
  MemorySoundFile file(upsampledStereo(shared.joined.sound, 2));
  const FileAnalysis analysis = analyseFile(*engine, file);
  ASSERT_TRUE(analysis.analysed);
  EXPECT_DOUBLE_EQ(*analysis.analysed, shared.joined.sound.seconds());
  // The loop below indexes both lists, so a different count has to stop the test here.
  ASSERT_EQ(analysis.results.size(), shared.analysis.results.size());
  for (size_t i = 0; i < analysis.results.size(); ++i) {
    EXPECT_EQ(analysis.results[i].text, shared.analysis.results[i].text);
    EXPECT_DOUBLE_EQ(analysis.results[i].range.start, shared.analysis.results[i].range.start);
    EXPECT_DOUBLE_EQ(analysis.results[i].range.duration, shared.analysis.results[i].range.duration);
  }
}

TEST(PocketSphinxFileAnalysis, SpeechRunningAtTheEndIsDeliveredWhenFinalized) {
  // The cut at 4 s falls inside a sentence, so no pause closes the utterance before the file ends.
  const Sound speech = cut(readWav(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav"), 4.0);
  auto engine = pocketsphinx::makeEngine();
  auto transcriber = engine->makeTranscriber("en_US", {}, {true});
  auto analyzer = engine->makeAnalyzer({transcriber});
  MemorySoundFile file(speech);
  const auto analysed = analyzer->analyzeSequence(file);
  ASSERT_TRUE(analysed);
  EXPECT_DOUBLE_EQ(*analysed, 4.0);
  // Set to true beforehand, so the check below proves that drain cleared it.
  bool finished = true;
  EXPECT_TRUE(transcriber->results().drain(finished).empty());  // the utterance still goes on
  EXPECT_FALSE(finished);
  // Finalizing up to the analysed time is what turns the open utterance into a final result.
  analyzer->finalizeAndFinish(*analysed);
  const auto results = allResults(*transcriber);
  ASSERT_EQ(results.size(), 1u);
  expectOrderedFinals(results, 4.0, "cut");
  // The range must reach nearly to the cut, which shows that the last words weren't dropped.
  EXPECT_GT(results[0].range.end(), 3.5);
  EXPECT_NE(results[0].text.find("leisure to consider"), std::string::npos) << results[0].text;
}

TEST(PocketSphinxFileAnalysis, QuietOrEmptyFilesGiveNoResults) {
  auto engine = pocketsphinx::makeEngine();
  MemorySoundFile empty(Sound{});
  const FileAnalysis nothing = analyseFile(*engine, empty);
  // A file without frames has no analysed time at all, while a quiet one below reports its full 3
  // s and just has no results.
  EXPECT_FALSE(nothing.analysed);
  EXPECT_TRUE(nothing.results.empty());

  MemorySoundFile quiet(quietNoise(3.0, 7));
  const FileAnalysis silence = analyseFile(*engine, quiet);
  ASSERT_TRUE(silence.analysed);
  EXPECT_DOUBLE_EQ(*silence.analysed, 3.0);
  EXPECT_TRUE(silence.results.empty()) << textOf(silence.results);
}

// A reader whose decoding fails part-way.
class FailingSoundFile : public MemorySoundFile {
 public:
  using MemorySoundFile::MemorySoundFile;
  void read(platform::PCMBuffer& buffer, uint32_t frames) override {
    // The position is checked before reading, so the read starting exactly at frame 16000 still
    // succeeds. With reads of 1600 frames, the one starting at 17600 would be the first to throw.
    if (position() > 16000) throw platform::AudioError("The file is damaged after one second.");
    MemorySoundFile::read(buffer, frames);
  }
};

TEST(PocketSphinxFileAnalysis, AReadingErrorStopsTheAnalysisWithItsDescription) {
  auto engine = pocketsphinx::makeEngine();
  auto transcriber = engine->makeTranscriber("en_US", {}, {true});
  auto analyzer = engine->makeAnalyzer({transcriber});
  FailingSoundFile file(readWav(kLibrivox / "sense_and_sensibility_01_austen_64kb-0870.wav"));
  try {
    analyzer->analyzeSequence(file);
    ADD_FAILURE() << "analyzeSequence did not throw";
  } catch (const speech::SpeechError& error) {
    // The reader's AudioError arrives as a SpeechError with its message unchanged, with nothing
    // added around it.
    EXPECT_STREQ(error.what(), "The file is damaged after one second.");
  }
  EXPECT_THROW(analyzer->finalizeAndFinishThroughEndOfInput(), speech::SpeechError);
  allResults(*transcriber);  // ends, whatever came before the damage
  EXPECT_TRUE(transcriber->results().finished());
}

}  // namespace
}  // namespace pocketsphinx_test
