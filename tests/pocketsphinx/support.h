#pragma once
// What the PocketSphinx tests share: running an analysis to its end, reading standard error, and
// pocketsphinx_continuous's own transcript of a file.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/linux/pocketsphinx/pocketsphinx_engine.h"
#include "platform/speech.h"

namespace pocketsphinx_test {

// Everything a transcriber delivered, once its results have ended.
inline std::vector<speech::Result> allResults(speech::Transcriber& transcriber) {
  std::vector<speech::Result> out;
  while (auto result = transcriber.results().pop()) out.push_back(std::move(*result));
  return out;
}

struct FileAnalysis {
  std::optional<double> analysed;
  std::vector<speech::Result> results;
};

// What the file mode does: analyse the whole file, then finalize through the time it gives.
inline FileAnalysis analyseFile(speech::SpeechEngine& engine, platform::SoundFileReader& file) {
  auto transcriber = engine.makeTranscriber("en_US", {}, {true});
  auto analyzer = engine.makeAnalyzer({transcriber});
  FileAnalysis out;
  out.analysed = analyzer->analyzeSequence(file);
  if (out.analysed) {
    analyzer->finalizeAndFinish(*out.analysed);
  } else {
    analyzer->cancelAndFinishNow();
  }
  out.results = allResults(*transcriber);
  return out;
}

inline std::string textOf(const std::vector<speech::Result>& results) {
  std::string out;
  for (const auto& result : results) {
    if (!result.isFinal || result.text.empty()) continue;
    if (!out.empty()) out += ' ';
    out += result.text;
  }
  return out;
}

// Sends standard error to a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/pellix-stderr-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // What was written so far; standard error is its own again afterwards.
  std::string text() {
    restore();
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// pocketsphinx_continuous's transcript of a WAV file: its lines joined by spaces. Throws
// std::runtime_error when it can't be run.
inline std::string continuousTranscript(const std::filesystem::path& wav) {
  const std::string command = "pocketsphinx_continuous -logfn /dev/null -infile '" + wav.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("can't run pocketsphinx_continuous");
  std::string all;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) all.append(chunk, n);
  const int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("pocketsphinx_continuous failed on " + wav.string() +
                             " (is Debian's pocketsphinx installed?)");
  }
  std::istringstream in(all);
  std::string out;
  for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace pocketsphinx_test
