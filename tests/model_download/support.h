#pragma once
// What the model download tests share: the tool run on openai/whisper-tiny with a cache of the test's
// own, and checks of the lines it writes.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "hub/support.h"
#include "support/child_process.h"
#include "support/word_error_rate.h"

namespace model_download {

namespace fs = std::filesystem;
using testing_support::finished;
using testing_support::ToolRun;

inline const std::string kModel = "openai/whisper-tiny";
inline const std::string kModelFolder = "models--openai--whisper-tiny";
// Every file the Whisper engine needs.
inline const std::vector<std::string> kRequiredFiles = {"config.json", "generation_config.json", "model.safetensors",
                                                        "vocab.json", "added_tokens.json"};
inline const std::string kErrorPrefix = "The speech model couldn't be downloaded: ";
// Short speech (3 s), so a transcription costs about a second.
inline const std::string kSpeechId = "sense_and_sensibility_01_austen_64kb-0880";
inline const std::string kSpeech = LIBRIVOX "/" + kSpeechId + ".wav";

// The check mode's whole line for a model in state `assets`.
inline std::string statusLine(const std::string& assets) {
  return R"({"assets":")" + assets + R"(","available":true,"event":"status","locale":"en_US"})";
}

// The tool's settings for the Whisper engine on `kModel`, with `cache` as the hub's cache; the home
// folder is the test's, so messages show the cache as ~/...
inline std::map<std::string, std::string> toolEnvironment(const std::string& endpoint, const fs::path& cache,
                                                          const fs::path& home) {
  return {{"PELLIX_LISTEN_ENGINE", "whisper"},
          {"PELLIX_LISTEN_MODEL", kModel},
          {"LC_ALL", "en_US.UTF-8"},
          {"HOME", home.string()},
          {"HF_ENDPOINT", endpoint},
          {"HF_HUB_CACHE", cache.string()},
          {"HF_HUB_OFFLINE", ""},
          {"HF_TOKEN", ""},
          // The test hub is on this machine, whatever proxy the environment names.
          {"NO_PROXY", "127.0.0.1,localhost"},
          {"no_proxy", "127.0.0.1,localhost"},
          // A test hub answers at once; a hang ends the run in seconds, not minutes.
          {"HF_HUB_ETAG_TIMEOUT", "10"},
          {"HF_HUB_DOWNLOAD_TIMEOUT", "10"}};
}

inline ToolRun runTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return testing_support::runTool(PELLIX_LISTEN, args, env);
}

// What was said in the librivox recording, from the transcripts beside it.
inline std::string referenceText() {
  std::ifstream in(LIBRIVOX "/transcription");
  for (std::string line; std::getline(in, line);) {
    if (line.find("(" + kSpeechId + ")") == std::string::npos) continue;
    const auto start = line.find("<s>") + 3;
    return line.substr(start, line.find("</s>") - start);
  }
  return {};
}

// The fractions of the "downloading" lines, checked as written: a number with at most two decimals.
inline std::vector<double> fractions(const ToolRun& run) {
  static const std::regex kLine(R"(^\{"event":"downloading","fraction":(0|1|0\.[0-9]{1,2}|1\.0{1,2})\}$)");
  std::vector<double> found;
  for (const auto& line : run.lines) {
    if (line.find(R"("event":"downloading")") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
    found.push_back(nlohmann::json::parse(line)["fraction"].get<double>());
  }
  return found;
}

// A successful file run: any "downloading" lines, "ready", the text of the recording, "done"; one
// late "downloading" line may follow "ready" (the progress reporter is cancelled, not joined).
inline void expectTranscribed(const ToolRun& run) {
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.standardError, "");
  ASSERT_FALSE(run.events.empty());
  std::vector<std::string> kinds;
  std::string text;
  for (const auto& event : run.events) {
    kinds.push_back(event.value("event", ""));
    if (kinds.back() == "text") text += " " + event.value("text", "");
  }
  const auto ready = std::find(kinds.begin(), kinds.end(), "ready");
  ASSERT_NE(ready, kinds.end()) << run.lines.size() << " lines, no ready";
  EXPECT_TRUE(std::all_of(kinds.begin(), ready, [](const std::string& kind) { return kind == "downloading"; }));
  EXPECT_EQ(run.events[std::size_t(ready - kinds.begin())], (nlohmann::json{{"event", "ready"}, {"locale", "en_US"}}));
  EXPECT_LE(std::count(ready, kinds.end(), "downloading"), 1);
  EXPECT_EQ(kinds.back(), "done");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "done"), 1);
  EXPECT_LE(testing_support::wordErrorRate(referenceText(), text), 0.15) << text;
}

// Every file under `folder` (links not followed) that holds `text`.
inline std::vector<fs::path> filesHolding(const fs::path& folder, const std::string& text) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::recursive_directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_regular_file() || entry->is_symlink()) continue;
    if (hubtest::readFile(entry->path()).find(text) != std::string::npos) found.push_back(entry->path());
  }
  return found;
}

}  // namespace model_download
