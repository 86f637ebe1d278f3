// The tool on the Whisper engine: real speech, silence and noise, locales, a recording, and settings
// that name no usable model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/word_error_rate.h"

using nlohmann::json;
using testing_support::ChildProcess;
using testing_support::runTool;
namespace fs = std::filesystem;

namespace {

const std::string kData = TEST_DATA;
const std::vector<std::string> kIds = {"0870", "0880", "0890", "0920", "0930"};

std::string speechFile(const std::string& id) { return kData + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav"; }

std::map<std::string, std::string> references() {
  std::map<std::string, std::string> out;
  std::ifstream in(kData + "/transcription");
  for (std::string line; std::getline(in, line);) {
    const auto open = line.rfind('(');
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"})
      if (const auto at = text.find(tag); at != std::string::npos) text.erase(at, std::string(tag).size());
    out[line.substr(line.size() - 5, 4)] = text;
  }
  return out;
}

std::map<std::string, std::string> whisper(const std::string& model = WHISPER_MODEL) {
  return {{"PELLIX_LISTEN_ENGINE", "whisper"}, {"PELLIX_LISTEN_MODEL", model}, {"LC_ALL", "en_US.UTF-8"}};
}

std::string transcript(const testing_support::ToolRun& run) {
  std::string text;
  for (const auto& e : run.events)
    if (e["event"] == "text") text += e["text"].get<std::string>() + " ";
  return text;
}

class WhisperTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pellix-whisper-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string make(const std::string& name, const std::string& ffmpegArgs) {
    const auto path = (dir_ / name).string();
    const std::string command = "ffmpeg -nostdin -v error -y " + ffmpegArgs + " '" + path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  }
  fs::path dir_;
};

TEST_F(WhisperTool, FarFewerWordErrorsThanPocketSphinxOnTheSameFiles) {
  const auto refs = references();
  size_t words = 0, whisperErrors = 0, sphinxErrors = 0;
  for (const auto& id : kIds) {
    const auto ours = runTool(PELLIX_LISTEN, {"file", speechFile(id)}, whisper());
    ASSERT_EQ(ours.exitStatus, 0);
    const auto sphinx = runTool(PELLIX_LISTEN, {"file", speechFile(id)}, {{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}});
    const auto ref = testing_support::words(refs.at(id));
    words += ref.size();
    whisperErrors += testing_support::wordErrors(ref, testing_support::words(transcript(ours)));
    sphinxErrors += testing_support::wordErrors(ref, testing_support::words(transcript(sphinx)));

    // The file's whole length, and segments where the speech is.
    ASSERT_EQ(ours.events.back()["event"], "done");
    const double seconds = ours.events.back()["seconds"];
    double last = 0;
    for (const auto& e : ours.events) {
      if (e["event"] != "text") continue;
      EXPECT_TRUE(e["final"].get<bool>());
      EXPECT_GE(e["start"].get<double>(), last - 0.01);
      EXPECT_LE(e["end"].get<double>(), seconds + 0.5);
      last = e["end"];
    }
    EXPECT_GT(last, seconds - 1.0) << id << ": the last words end near the end of the file";
  }
  const double whisperRate = double(whisperErrors) / double(words), sphinxRate = double(sphinxErrors) / double(words);
  std::printf("word error rate: whisper %.3f, pocketsphinx %.3f over %zu words\n", whisperRate, sphinxRate, words);
  EXPECT_LE(whisperRate, sphinxRate / 3);
}

TEST_F(WhisperTool, SilenceNoiseAndOneFrameGiveNoText) {
  const std::string files[] = {
      make("silence.wav", "-f lavfi -i anullsrc=r=16000:cl=mono -t 8"),
      make("noise.wav", "-f lavfi -i anoisesrc=r=16000:a=0.3:c=white -t 8"),
      make("one-frame.wav", "-f lavfi -i sine=sample_rate=16000 -af atrim=end_sample=1"),
  };
  for (const auto& f : files) {
    const auto run = runTool(PELLIX_LISTEN, {"file", f}, whisper());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(transcript(run), "") << f;
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(run.events.back()["event"], "done");
  }
}

TEST_F(WhisperTool, LocalesAreTheModelsLanguagesInTheirCanonicalForm) {
  struct Case {
    std::string locale, line;
  };
  const Case cases[] = {
      {"de", R"({"assets":"installed","available":true,"event":"status","locale":"de"})"},
      {"de-AT", R"({"assets":"installed","available":true,"event":"status","locale":"de_AT"})"},
      {"fr_FR.UTF-8", R"({"assets":"installed","available":true,"event":"status","locale":"fr_FR"})"},
      {"xx_YY", R"({"available":false,"event":"status","locale":"xx_YY"})"},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"check", "--locale", c.locale}, whisper());
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], c.line);
  }
  const auto run = runTool(PELLIX_LISTEN, {"file", speechFile("0880"), "--locale", "en-GB"}, whisper());
  EXPECT_EQ(run.events.front(), json::parse(R"({"event":"ready","locale":"en_GB"})"));
}

TEST_F(WhisperTool, SettingsThatNameNoUsableModelGiveOneLine) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "garbage");
  for (const auto& entry : fs::directory_iterator(WHISPER_MODEL))
    if (entry.path().filename() != "model.safetensors") fs::copy(entry.path(), dir_ / "garbage");
  std::ofstream(dir_ / "garbage" / "model.safetensors") << "this is not a model";

  struct Case {
    std::map<std::string, std::string> env;
    std::string prefix;
  };
  const Case cases[] = {
      {{{"PELLIX_LISTEN_ENGINE", "wav2vec"}}, "PELLIX_LISTEN_ENGINE names no speech engine"},
      {{{"PELLIX_LISTEN_WEIGHTS", "fp8"}}, "PELLIX_LISTEN_WEIGHTS names no weight precision"},
      {whisper((dir_ / "missing").string()), "The speech model folder"},
      {whisper((dir_ / "empty").string()), "The speech model folder"},
      {whisper((dir_ / "garbage").string()), "The speech model"},
  };
  for (const auto& c : cases) {
    const auto run = runTool(PELLIX_LISTEN, {"file", speechFile("0880")}, c.env);
    ASSERT_EQ(run.lines.size(), 1u) << c.prefix;
    EXPECT_EQ(run.events[0]["event"], "error");
    EXPECT_EQ(run.events[0]["message"].get<std::string>().rfind(c.prefix, 0), 0u) << run.lines[0];
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.standardError, "");
  }
}

TEST_F(WhisperTool, ARecordingGivesProvisionalResultsBeforeEachFinalBySource) {
  const auto out = (dir_ / "meeting.m4a").string();
  ChildProcess tool({PELLIX_LISTEN, "record", "--out", out, "--input", speechFile("0870"), "--call-input",
                    speechFile("0920")},
                    whisper());
  // Level events may come first: the sources start before the listeners do.
  const auto first = tool.eventsUntil("ready", std::chrono::seconds(120));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.back(), json::parse(R"({"call":true,"event":"ready","locale":"en_US"})"));
  // Both files have ended and gone quiet by then.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  tool.send("stop\n");
  const auto events = tool.eventsUntil("done", std::chrono::seconds(120));
  EXPECT_EQ(tool.wait(testing_support::kLongestRun).exitStatus, 0);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_TRUE(events.back()["callHeard"].get<bool>());

  const auto refs = references();
  for (const std::string source : {"mic", "call"}) {
    bool provisionalSinceFinal = false;
    int finals = 0;
    std::string text;
    for (const auto& e : events) {
      if (e["event"] != "text" || e["source"] != source) continue;
      if (!e["final"].get<bool>()) {
        provisionalSinceFinal = true;
        continue;
      }
      EXPECT_TRUE(provisionalSinceFinal) << source << ": a final without a provisional result before it";
      provisionalSinceFinal = false;
      ++finals;
      text += e["text"].get<std::string>() + " ";
    }
    EXPECT_GE(finals, 1) << source;
    const auto& ref = refs.at(source == "mic" ? "0870" : "0920");
    EXPECT_LT(testing_support::wordErrorRate(ref, text), 0.3) << source << ": " << text;
  }
}

}  // namespace
