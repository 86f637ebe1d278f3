// The engine's answers about locales and models, and how it fails without a usable model.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pocketsphinx/sound.h"
#include "pocketsphinx/support.h"

namespace pocketsphinx_test {
namespace {

namespace fs = std::filesystem;

// The table mixes separators, letter case, an encoding suffix and an @ modifier, which must not
// matter: "EN-au" and "en_IN@euro" both give "en_US". "eng" and "english" must give nothing, so
// matching on the first two letters would be wrong.
TEST(PocketSphinxEngine, TakesEnglishOfEveryRegionAsUsEnglish) {
  const struct {
    const char* identifier;
    std::optional<std::string> supported;
  } cases[] = {
      {"en", "en_US"},      {"en-US", "en_US"},    {"en_US", "en_US"},      {"en_US.UTF-8", "en_US"},
      {"en_GB", "en_US"},   {"EN-au", "en_US"},    {"en_IN@euro", "en_US"}, {"de_DE", std::nullopt},
      {"fr", std::nullopt}, {"eng", std::nullopt}, {"", std::nullopt},      {"english", std::nullopt},
      {"C", std::nullopt},
  };
  auto engine = pocketsphinx::makeEngine();
  for (const auto& c : cases) EXPECT_EQ(engine->supportedLocale(c.identifier), c.supported) << c.identifier;
}

TEST(PocketSphinxEngine, ItsInstalledModelNeedsNoDownloadAndTakes16kHzMono) {
  auto engine = pocketsphinx::makeEngine();
  EXPECT_TRUE(engine->isAvailable());
  // Empty reporting options leave volatile results off, as a file needs; the live transcriber
  // below turns them on.
  auto file = engine->makeTranscriber("en_US", {}, {true});
  auto live = engine->makeTranscriber("en_US", {true, true}, {true});
  auto preset = engine->makePresetTranscriber("en_US");
  EXPECT_EQ(live->locale(), "en_US");
  EXPECT_TRUE(live->reportingOptions().volatileResults);
  EXPECT_FALSE(file->reportingOptions().volatileResults);
  for (const auto& module : {file, live, preset}) {
    EXPECT_EQ(engine->status({module}), speech::AssetStatus::installed);
    // A null request means there is nothing to install.
    EXPECT_EQ(engine->assetInstallationRequest({module}), nullptr);
    EXPECT_EQ(engine->bestAvailableAudioFormat({module}), (platform::AudioFormat{16000, 1}));
  }
  // A transcriber for an unsupported language can still be made; its status is what tells the
  // caller.
  EXPECT_EQ(engine->status({engine->makePresetTranscriber("de_DE")}), speech::AssetStatus::unsupported);
}

// Making the transcriber and the analyzer succeeds even for German; the refusal comes with the
// first call that needs the model. After it, finishing throws as well, and the results hold
// nothing.
TEST(PocketSphinxEngine, RefusesToAnalyseForAnotherLanguage) {
  auto engine = pocketsphinx::makeEngine();
  auto transcriber = engine->makeTranscriber("de_DE", {}, {true});
  auto analyzer = engine->makeAnalyzer({transcriber});
  EXPECT_THROW(analyzer->prepareToAnalyze({16000, 1}), speech::SpeechError);
  EXPECT_THROW(analyzer->finalizeAndFinishThroughEndOfInput(), speech::SpeechError);
  EXPECT_FALSE(transcriber->results().pop());
}

// A folder whose model is missing or broken: the engine says so, analysis fails with a description
// the user can read, the results end, and nothing reaches standard error.
class BrokenModel : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes running side by side out of each
    // other's folders.
    folder_ = fs::temp_directory_path() / ("pellix-pocketsphinx-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an interrupted run with the same process id would make the links below
    // fail, as they can't replace existing ones.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  // Links are removed as links, so the installed model they point to stays.
  void TearDown() override { fs::remove_all(folder_); }

  // The installed model, with the language model replaced by `bytes`.
  void installWithLanguageModel(const std::string& bytes) {
    const fs::path installed = "/usr/share/pocketsphinx/model/en-us";
    fs::create_directory_symlink(installed / "en-us", folder_ / "en-us");
    fs::create_symlink(installed / "cmudict-en-us.dict", folder_ / "cmudict-en-us.dict");
    // The temporary stream closes at the end of this statement, so the bytes are on disk before an
    // engine looks at them.
    std::ofstream(folder_ / "en-us.lm.bin", std::ios::binary) << bytes;
  }

  // Analysing a file and a live input both fail with a SpeechError containing `reason`.
  void expectAnalysisFails(speech::SpeechEngine& engine, const std::string& reason) {
    const Sound speech = readWav(kLibrivox / "sense_and_sensibility_01_austen_64kb-0880.wav");
    auto transcriber = engine.makeTranscriber("en_US", {}, {true});
    auto fileAnalyzer = engine.makeAnalyzer({transcriber});
    MemorySoundFile file(speech);
    try {
      fileAnalyzer->analyzeSequence(file);
      ADD_FAILURE() << "analyzeSequence did not throw";
    } catch (const speech::SpeechError& error) {
      // Only a part of the message is compared, so the wording around the reason may change.
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
    // The failure lasts: finishing the same analyzer throws again instead of ending normally.
    EXPECT_THROW(fileAnalyzer->finalizeAndFinishThroughEndOfInput(), speech::SpeechError);
    EXPECT_FALSE(transcriber->results().pop());

    // The live half needs its own transcriber, because the results of the first one have already
    // ended.
    auto live = engine.makeTranscriber("en_US", {true, true}, {true});
    auto liveAnalyzer = engine.makeAnalyzer({live});
    EXPECT_THROW(liveAnalyzer->prepareToAnalyze({16000, 1}), speech::SpeechError);
    speech::InputSequence input;
    for (auto& buffer : buffers(speech, 1600)) input.push(speech::AnalyzerInput(buffer));
    // The input is complete before start, so nothing here could wait for more sound.
    input.finish();
    EXPECT_THROW(liveAnalyzer->start(input), speech::SpeechError);
    // Cancelling after a failed start must not throw, and it leaves the results ended and empty.
    liveAnalyzer->cancelAndFinishNow();
    EXPECT_FALSE(live->results().pop());
  }

  fs::path folder_;
};

TEST_F(BrokenModel, MissingFolderIsUnsupported) {
  // The capture begins before the engine is made, so messages from its construction count too.
  StderrCapture standardError;
  auto engine = pocketsphinx::makeEngine({folder_ / "nowhere"});
  // Availability and the supported locales don't depend on the model folder; only the status does.
  EXPECT_TRUE(engine->isAvailable());
  EXPECT_EQ(engine->supportedLocale("en_US"), "en_US");
  EXPECT_EQ(engine->status({engine->makePresetTranscriber("en_US")}), speech::AssetStatus::unsupported);
  EXPECT_EQ(engine->assetInstallationRequest({engine->makePresetTranscriber("en_US")}), nullptr);
  expectAnalysisFails(*engine, "isn't installed");
  EXPECT_EQ(standardError.text(), "");
}

TEST_F(BrokenModel, MissingDictionaryIsUnsupported) {
  StderrCapture standardError;
  installWithLanguageModel("");
  // This removes the link alone, not the installed dictionary.
  fs::remove(folder_ / "cmudict-en-us.dict");
  auto engine = pocketsphinx::makeEngine({folder_});
  EXPECT_EQ(engine->status({engine->makePresetTranscriber("en_US")}), speech::AssetStatus::unsupported);
  expectAnalysisFails(*engine, "cmudict-en-us.dict");
  EXPECT_EQ(standardError.text(), "");
}

TEST_F(BrokenModel, UnreadableLanguageModelFailsToLoadQuietly) {
  StderrCapture standardError;
  installWithLanguageModel(std::string(4096, '\x5a'));
  auto engine = pocketsphinx::makeEngine({folder_});
  // The status is still "installed" although the bytes are no language model: the damage shows
  // only when analysis loads it. A missing file, as in the test above, already changes the status.
  EXPECT_EQ(engine->status({engine->makePresetTranscriber("en_US")}), speech::AssetStatus::installed);
  expectAnalysisFails(*engine, "couldn't load its model");
  EXPECT_EQ(standardError.text(), "");
}

}  // namespace
}  // namespace pocketsphinx_test
