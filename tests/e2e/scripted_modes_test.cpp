// The check and file modes against the scripted speech engine: every outcome a real engine can't be
// made to give on demand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "support/child_process.h"
#include "support/spawn.h"

using nlohmann::json;
using testing_support::runTool;
using testing_support::ToolRun;
namespace fs = std::filesystem;

namespace {

// Every test here hands the scripted engine a JSON object through an environment variable, runs
// the check or file mode against it and looks at the events that come back. Keys left out of the
// object keep the engine's defaults, so a case names just what it changes. The fixture makes one
// tone of 1.5 seconds for the file mode, which is where the 1.5 in the done lines comes from. The
// last test starts the process itself, because it needs a standard output that is already full.
ToolRun run(const std::vector<std::string>& args, const json& speech) {
  return runTool(PELLIX_LISTEN_FAKE, args, {{"PELLIX_FAKE_SPEECH", speech.dump()}, {"LC_ALL", "en_US.UTF-8"}});
}

// The matches keep the order in which they were written, so tests can compare them by position.
std::vector<json> named(const ToolRun& r, const std::string& name) {
  std::vector<json> out;
  for (const auto& e : r.events)
    if (e["event"] == name) out.push_back(e);
  return out;
}

class Scripted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process number keeps test programs that run at the same time from sharing, or removing,
    // each other's sound.
    sound_ = (fs::temp_directory_path() / ("pellix-scripted-" + std::to_string(getpid()) + ".wav")).string();
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=16000:duration=1.5 '" + sound_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove(sound_); }
  static std::string sound_;
};
std::string Scripted::sound_;

TEST_F(Scripted, CheckReportsEveryState) {
  struct Case {
    json speech;
    std::vector<std::string> args;
    std::string line;
  };
  // A braced list whose elements are all pairs starting with a string becomes a JSON object, so
  // the double braces matter. When the engine isn't available the line has no locale, while an
  // unknown locale is repeated. The last case maps de to de_DE, so a request for de-AT is answered
  // with de_DE.
  const Case cases[] = {
      {{{"status", "installed"}}, {}, R"({"assets":"installed","available":true,"event":"status","locale":"en_US"})"},
      {{{"status", "supported"}}, {}, R"({"assets":"supported","available":true,"event":"status","locale":"en_US"})"},
      {{{"status", "downloading"}},
       {},
       R"({"assets":"downloading","available":true,"event":"status","locale":"en_US"})"},
      {{{"status", "unsupported"}},
       {},
       R"({"assets":"unsupported","available":false,"event":"status","locale":"en_US"})"},
      {{{"available", false}}, {"--locale", "xx_YY"}, R"({"available":false,"event":"status"})"},
      {json::object(), {"--locale", "xx_YY"}, R"({"available":false,"event":"status","locale":"xx_YY"})"},
      {{{"locales", {{"de", "de_DE"}}}},
       {"--locale", "de-AT"},
       R"({"assets":"installed","available":true,"event":"status","locale":"de_DE"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args, c.speech);
    ASSERT_EQ(r.lines.size(), 1u) << c.line;
    EXPECT_EQ(r.lines[0], c.line);
    EXPECT_EQ(r.exitStatus, 0);
  }
  // Looking never downloads.
  const auto r = run({"check"}, {{"status", "supported"}, {"progress", {0, 0.5, 1}}});
  EXPECT_TRUE(named(r, "downloading").empty());
}

TEST_F(Scripted, ADownloadReportsEachNewFractionBeforeReady) {
  const auto r = run({"file", sound_}, {{"status", "supported"}, {"progress", {0, 0.004, 0.2, 0.2, 0.5, 1.0}}});
  EXPECT_EQ(r.exitStatus, 0);
  std::vector<double> fractions;
  for (const auto& e : named(r, "downloading")) fractions.push_back(e["fraction"]);
  // Six fractions go in and four come out: 0.004 is too close to 0 to count as new, and the second
  // 0.2 repeats the first.
  EXPECT_EQ(fractions, (std::vector<double>{0, 0.2, 0.5, 1}));
  ASSERT_EQ(named(r, "ready").size(), 1u);
  EXPECT_EQ(r.events.back()["event"], "done");
}

TEST_F(Scripted, NoDownloadWhenInstalledOrNothingToInstall) {
  // A supported model would normally be downloaded; with request set to false the engine has
  // nothing to install, and the run must look like that of an installed one.
  for (const json& speech : {json{{"status", "installed"}}, json{{"status", "supported"}, {"request", false}}}) {
    const auto r = run({"file", sound_}, speech);
    EXPECT_EQ(r.exitStatus, 0);
    // No results are scripted, so ready and done are all there is; a downloading event would make
    // a third line.
    ASSERT_EQ(r.lines.size(), 2u) << speech.dump();
    EXPECT_EQ(r.lines[0], R"({"event":"ready","locale":"en_US"})");
    EXPECT_EQ(r.lines[1], R"({"event":"done","seconds":1.5})");
  }
}

TEST_F(Scripted, FatalErrorsAreOneLineAndStatus1) {
  struct Case {
    json speech;
    std::vector<std::string> args;
    std::string message;
  };
  // The cases go through the stages of a run: engine, locale, download request, download, analysis
  // and the final step. Unlike the cases with a scripted cause, the first two have messages that
  // stand alone, with nothing after a colon.
  const Case cases[] = {
      {{{"available", false}}, {}, "This computer can't turn speech into text on the device."},
      {{{"status", "supported"}}, {"--locale", "xx_YY"}, "The speech model can't transcribe xx_YY."},
      {{{"status", "supported"}, {"requestError", "the catalogue is unreachable"}},
       {},
       "The speech model couldn't be downloaded: the catalogue is unreachable"},
      {{{"status", "supported"}, {"progress", {0.3}}, {"downloadError", "the network went away"}},
       {},
       "The speech model couldn't be downloaded: the network went away"},
      {{{"analyzeError", "the decoder broke"}}, {}, "Speech stopped: the decoder broke"},
      {{{"finalizeError", "no end in sight"}}, {}, "Speech stopped: no end in sight"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"file", sound_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(args, c.speech);
    const auto errors = named(r, "error");
    // Errors are counted by name, not by line, because other events may come first: the failed
    // download has a progress of 0.3 to report. The error still has to be the last event.
    ASSERT_EQ(errors.size(), 1u) << c.message;
    EXPECT_EQ(errors[0]["message"], c.message);
    EXPECT_EQ(r.events.back()["event"], "error");
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.standardError, "");
  }
}

TEST_F(Scripted, TheFileIsOpenedBeforeAnythingElse) {
  // Two things are wrong at once, a missing file and an engine that isn't available, so the
  // message shows which was looked at first.
  const auto r = run({"file", "/no/such/file.wav"}, {{"available", false}, {"status", "supported"}});
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0]["message"].get<std::string>().rfind("This sound file can't be read: ", 0), 0u);
  EXPECT_EQ(r.exitStatus, 1);
}

TEST_F(Scripted, ResultsThatThrowAfterThreeStillEndWithDone) {
  json results = json::array();
  // Multiples of 0.25 are exact in binary, so the start of part 1 can be compared with 0.25 for
  // equality below.
  for (int i = 0; i < 5; ++i)
    results.push_back({{"text", "part " + std::to_string(i)}, {"start", i * 0.25}, {"duration", 0.25}});
  // Five results are scripted and the error comes after three, so parts 0 to 2 arrive and 3 and 4
  // don't. This error isn't fatal: it is reported, but the run goes on to done and status 0.
  const auto r =
      run({"file", sound_}, {{"results", results}, {"resultsErrorAfter", 3}, {"resultsError", "lost the thread"}});
  EXPECT_EQ(r.exitStatus, 0);
  const auto texts = named(r, "text");
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2]["text"], "part 2");
  EXPECT_EQ(texts[1]["start"], 0.25);
  EXPECT_EQ(named(r, "error").size(), 1u);
  EXPECT_EQ(named(r, "error")[0]["message"], "Speech stopped: lost the thread");
  EXPECT_EQ(r.lines.back(), R"({"event":"done","seconds":1.5})");
}

TEST_F(Scripted, NoLastSampleTimeCancelsAndStillEndsWithDone) {
  // JSON has no NaN, so the script gives it as a string. A start that isn't a number is written as
  // 0, and so is the end, although the duration is 1.
  const json results = json::array({{{"text", "only"}, {"start", "nan"}, {"duration", 1}}});
  const auto r = run({"file", sound_}, {{"results", results}, {"noLastSampleTime", true}});
  EXPECT_EQ(r.exitStatus, 0);
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[1], R"({"end":0,"event":"text","final":true,"start":0,"text":"only"})");
  // The length comes from the file, not from the results, so it is 1.5 even though the engine gave
  // no last sample time.
  EXPECT_EQ(r.lines[2], R"({"event":"done","seconds":1.5})");
}

// A fatal error whose line finds standard output full, the parent reading nothing: the process
// still ends, with status 1, and writes nothing more. How long it gave the line is printed.
TEST_F(Scripted, AFatalErrorEndsWhileTheParentReadsNothing) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The call returns the size that was really set, which may be larger than asked for. A small
  // pipe is full after a few writes: 4096 bytes take 16 of the 256 used here.
  ASSERT_GE(::fcntl(out[1], F_SETPIPE_SZ, 4096), 4096);
  // Filled before the tool starts; the descriptor is blocking again when the tool gets it.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
  const std::string filler(256, '\n');
  // The bytes are counted as they go in, since the real size of the pipe isn't assumed; the last
  // check needs the exact number.
  size_t filled = 0;
  for (ssize_t n; (n = ::write(out[1], filler.data(), filler.size())) > 0;) filled += size_t(n);
  // The flag belongs to the open pipe, not to this process's descriptor, so the child would share
  // it. Left on, the child's write would fail at once instead of waiting, and the case under test
  // wouldn't arise.
  ASSERT_EQ(::fcntl(out[1], F_SETFL, 0), 0);
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nothing, 0);

  // argv takes pointers to characters that may be changed, so the words are kept in strings of
  // their own, not passed as literals.
  std::string program = PELLIX_LISTEN_FAKE, mode = "no-such-mode";
  char* argv[] = {program.data(), mode.data(), nullptr};
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = testing_support::spawnOnPipes(argv, environ, nothing, out[1]);
  ::close(out[1]);
  ::close(nothing);
  ASSERT_GT(pid, 0);
  int status = 0;
  // The read end stays open and unread during the wait. If it were closed, the child would meet a
  // broken pipe, which is a different case from a full one.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
  std::cout << "a fatal error with a parent that reads nothing ended the process after " << waited.count() << " s\n";
  // The child has to exit by itself: an end by a signal would also stop the wait, but isn't what
  // is asked for.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  std::string all;
  char chunk[4096];
  // The loop ends when no write end is left. The child is gone and this process closed its own
  // copy after the start, without which the last read would wait for ever.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) all.append(chunk, size_t(n));
  ::close(out[0]);
  EXPECT_EQ(all, std::string(filled, '\n'));  // not a part of a line
}

}  // namespace
