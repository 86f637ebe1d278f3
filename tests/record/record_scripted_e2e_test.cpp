// The tool on scripted devices and a scripted speech engine (real FFmpeg): the failures real
// devices can't be made to show on demand, the live microphone and call paths, and the controls.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "recorded_file.h"
#include "sound_files.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using record_test::TempDir;
using testing_support::ChildProcess;

const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/";
const std::string kLong = kSpeech + "sense_and_sensibility_01_austen_64kb-0870.wav";   // 7.1 s
const std::string kShort = kSpeech + "sense_and_sensibility_01_austen_64kb-0880.wav";  // 3.0 s

const std::string kRefused = "Pellix may not use the microphone.";
const std::string kMicrophoneWontStart = "The microphone couldn't start: the scripted microphone refused to start.";

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const json& e) { return e.value("event", "") == name; });
  return out;
}

class Scripted : public ::testing::Test {
 protected:
  // The tool recording into `out`, started by `parent` (a command that ends in the tool's own
  // command line) when given.
  std::unique_ptr<ChildProcess> start(std::vector<std::string> more, const json& devices = json::object(),
                                      const json& speech = json::object(), std::vector<std::string> parent = {}) {
    std::vector<std::string> args = std::move(parent);
    for (const std::string& arg : {std::string(PELLIX_LISTEN_FAKE), std::string("record"), std::string("--out"), out})
      args.push_back(arg);
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(args,
                                          std::map<std::string, std::string>{{"PELLIX_FAKE_DEVICES", devices.dump()},
                                                                             {"PELLIX_FAKE_SPEECH", speech.dump()}});
  }

  // A run that fails at set-up: its events, after which it must have ended with status 1.
  std::vector<json> failing(std::vector<std::string> more, const json& devices = json::object(),
                            const json& speech = json::object()) {
    auto tool = start(std::move(more), devices, speech);
    const auto end = tool->wait(60s);
    EXPECT_EQ(end.exitStatus, 1);
    EXPECT_EQ(end.standardError, "");
    EXPECT_TRUE(named(end.events, "ready").empty());
    return end.events;
  }

  // A run that records for `span` and is stopped with "stop": all its events.
  std::vector<json> recording(std::vector<std::string> more, std::chrono::milliseconds span,
                              const json& devices = json::object(), const json& speech = json::object()) {
    auto tool = start(std::move(more), devices, speech);
    auto events = tool->eventsUntil("ready");
    if (events.empty() || events.back()["event"] != "ready") {
      ADD_FAILURE() << "no ready: " << (events.empty() ? "nothing" : events.back().dump());
      return events;
    }
    std::this_thread::sleep_for(span);
    tool->send("stop\n");
    const auto end = tool->wait(60s);
    events.insert(events.end(), end.events.begin(), end.events.end());
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_EQ(events.back()["event"], "done");
    return events;
  }

  // Until the recording's file is there: from then on a stop request is taken, whatever blocks.
  void awaitOutput() const {
    for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(out));
  }

  TempDir dir;
  std::string out = dir / "take.m4a";
};

TEST_F(Scripted, AnOutputThatCantBeWrittenFailsAfterTheListenersAreBuilt) {
  out = dir / "missing/take.m4a";
  // A model to download first shows that the listeners were built before the file was tried.
  const auto events = failing({"--input", kShort}, json::object(), {{"status", "supported"}, {"progress", {0, 1}}});
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["event"], "downloading");
  const auto error = events.back();
  EXPECT_EQ(error["event"], "error");
  const std::string message = error["message"];
  EXPECT_EQ(message.rfind("The recording can't be written: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("The recording can't be written: ").size());
  EXPECT_EQ(named(events, "error").size(), 1u);
}

// A sound file that can't be read is one error before "ready", the call's or the microphone's.
TEST_F(Scripted, ASoundFileThatCantBeReadFailsBeforeReady) {
  const std::string text = dir / "not-sound.wav";
  std::ofstream(text) << "no sound here\n";
  const std::vector<std::vector<std::string>> cases{{"--input", dir / "missing.wav"},
                                                    {"--input", text},
                                                    {"--call-input", text},
                                                    {"--call-input", text, "--input", kShort}};
  for (const auto& more : cases) {
    const auto events = failing(more);
    ASSERT_FALSE(events.empty()) << more[1];
    EXPECT_EQ(named(events, "error").size(), 1u) << more[1];
    EXPECT_EQ(events.back()["message"], "This sound file can't be read.") << more[1];
  }
}

TEST_F(Scripted, MicrophoneAccess) {
  struct Case {
    json devices;
    bool allowed;
  };
  const std::vector<Case> cases{
      {{{"authorization", "denied"}}, false},
      {{{"authorization", "restricted"}}, false},
      {{{"authorization", "notDetermined"}, {"grant", false}}, false},
      {{{"authorization", "notDetermined"}, {"grant", true}}, true},
      {{{"authorization", "authorized"}}, true},
  };
  for (const auto& c : cases) {
    if (c.allowed) {
      const auto events = recording({}, 300ms, c.devices);
      EXPECT_FALSE(named(events, "done").empty()) << c.devices.dump();
    } else {
      const auto events = failing({}, c.devices);
      ASSERT_FALSE(events.empty()) << c.devices.dump();
      EXPECT_EQ(events.back(), (json{{"event", "error"}, {"message", kRefused}})) << c.devices.dump();
    }
  }
  // A file standing in for the microphone needs no permission.
  const auto events = recording({"--input", kShort}, 300ms, {{"authorization", "denied"}});
  EXPECT_FALSE(named(events, "done").empty());
}

TEST_F(Scripted, MicrophoneThatIsMissingOrWontStart) {
  const std::vector<std::pair<json, std::string>> cases{
      {{{"inputRate", 0}}, "There's no microphone to record from."},
      {{{"inputChannels", 0}}, "There's no microphone to record from."},
      {{{"inputStartFails", true}}, kMicrophoneWontStart},
  };
  for (const auto& [devices, message] : cases) {
    const auto events = failing({}, devices);
    ASSERT_FALSE(events.empty()) << devices.dump();
    EXPECT_EQ(events.back(), (json{{"event", "error"}, {"message", message}})) << devices.dump();
  }
}

TEST_F(Scripted, LiveMicrophoneAndCall) {
  const auto events = recording({"--call"}, 2500ms, {{"micFile", kLong}, {"callFile", kShort}, {"inputRate", 44100}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(named(events, "ready"), (std::vector<json>{{{"event", "ready"}, {"locale", "en_US"}, {"call", true}}}));
  EXPECT_TRUE(named(events, "warning").empty());
  EXPECT_GT(named(events, "level").size(), 10u);
  // The scripted engine says "heard N" for every second it took in, from each listener.
  std::set<std::string> sources;
  for (const auto& t : named(events, "text")) sources.insert(t["source"].get<std::string>());
  EXPECT_EQ(sources, (std::set<std::string>{"mic", "call"}));
  EXPECT_EQ(events.back()["callHeard"], true);
  const double seconds = events.back()["seconds"].get<double>();
  EXPECT_NEAR(seconds, 2.5, 0.5);
  const auto file = record_test::probe(out);
  EXPECT_EQ(file.codec, "aac");
  EXPECT_NEAR(file.duration, seconds, 0.1);
}

// A microphone and a system sound that deliver samples that are not finite, as a float sound
// server passes on what a damaged stream plays: they are silence from where they enter, so the
// recording holds the sound around them and no full-scale noise.
TEST_F(Scripted, LiveSamplesThatAreNotFiniteAreSilence) {
  const std::string mic = dir / "mic.wav", call = dir / "call.wav";
  record_test::writeDamaged(kShort, mic);
  record_test::writeDamaged(kLong, call);
  const auto events = recording({"--call"}, 2500ms, {{"micFile", mic}, {"callFile", call}});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["callHeard"], true);
  for (const auto& level : named(events, "level")) EXPECT_LT(level["value"].get<double>(), 0.99) << level.dump();
  const auto samples = record_test::decodedSamples(out);
  EXPECT_GT(samples.size(), 16000u * 2);
  EXPECT_LT(record_test::fullScaleShare(samples), 0.001);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }));
  float loudest = 0;
  for (float x : samples) loudest = std::max(loudest, std::fabs(x));
  EXPECT_GT(loudest, 0.1f);  // the speech is there
}

TEST_F(Scripted, ACallTapThatFailsLeavesTheMicrophone) {
  for (const json& devices :
       {json{{"tapCreateStatus", 560947818}}, json{{"tapIdZero", true}}, json{{"tapFormatFloat", false}},
        json{{"aggregateStatus", -1}}, json{{"ioProcStatus", -1}}, json{{"startStatus", -1}}}) {
    const auto events = recording({"--input", kShort, "--call"}, 1200ms, devices);
    ASSERT_FALSE(events.empty()) << devices.dump();
    const auto warnings = named(events, "warning");
    ASSERT_EQ(warnings.size(), 1u) << devices.dump();
    const std::string message = warnings[0]["message"];
    EXPECT_EQ(message.rfind("Only the microphone is being recorded: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Only the microphone is being recorded: ").size());
    // Given while setting up, before "ready" (levels may come before either: the sources run).
    const auto at = [&](const std::string& name) {
      return std::find_if(events.begin(), events.end(), [&](const json& e) { return e["event"] == name; });
    };
    EXPECT_LT(at("warning"), at("ready")) << devices.dump();
    EXPECT_EQ(*at("ready"), (json{{"event", "ready"}, {"locale", "en_US"}, {"call", true}}));
    // The call listener still hears: the silence mixed in for the missing call.
    bool callHeard = false;
    for (const auto& t : named(events, "text")) callHeard = callHeard || t["source"] == "call";
    EXPECT_TRUE(callHeard) << devices.dump();
    EXPECT_EQ(events.back()["callHeard"], false) << devices.dump();
  }
}

TEST_F(Scripted, AFailedAnalysisLeavesTheRecordingGoing) {
  const auto events = recording({"--input", kLong}, 1500ms, json::object(),
                                {{"startError", "The model broke."}, {"startErrorAfter", 3}});
  const auto errors = named(events, "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["message"], "Speech stopped: The model broke.");
  const auto failed = std::find(events.begin(), events.end(), errors[0]);
  EXPECT_FALSE(named(std::vector<json>(failed, events.end()), "level").empty());  // still recording
  EXPECT_GE(events.back()["seconds"].get<double>(), 1.0);
  EXPECT_GE(record_test::decodedSeconds(out), 1.0);  // the sound after the failure is in the file
}

TEST_F(Scripted, ControlLines) {
  struct Case {
    std::string text;
    bool stops;
  };
  const std::vector<Case> cases{
      {"  stop\t\n", true}, {"stop\r\n", true}, {"Stop\n", false}, {"stop now\n", false}, {"\u3000stop\n", true}};
  for (const auto& c : cases) {
    auto tool = start({"--input", kShort});
    ASSERT_EQ(tool->eventsUntil("ready").back()["event"], "ready");
    tool->send(c.text);
    const auto after = tool->eventsFor(600ms);
    const bool done = !named(after, "done").empty();
    EXPECT_EQ(done, c.stops) << c.text;
    if (!done) {
      EXPECT_FALSE(named(after, "level").empty()) << c.text;  // still recording
    }
    tool->closeInput();
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.exitStatus, 0) << c.text;
    EXPECT_EQ(named(after, "done").size() + named(end.events, "done").size(), 1u) << c.text;
  }
}

// The resident memory of a process, in kB.
long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST_F(Scripted, EndlessInputWithoutALineEndKeepsMemoryFlat) {
  // Standard input is /dev/zero: bytes as fast as they can be read, never a line feed. Beside it, the
  // same recording with a silent standard input shows what the recording itself takes (a sanitizer's
  // quarantine grows by megabytes).
  const std::map<std::string, std::string> env{{"PELLIX_FAKE_DEVICES", "{}"}, {"PELLIX_FAKE_SPEECH", "{}"}};
  ChildProcess zeros({"/bin/sh", "-c", "exec \"$0\" \"$@\" < /dev/zero", PELLIX_LISTEN_FAKE, "record", "--out", out,
                      "--input", kShort},
                     env);
  ChildProcess quiet({PELLIX_LISTEN_FAKE, "record", "--out", dir / "quiet.m4a", "--input", kShort}, env);
  ASSERT_EQ(zeros.eventsUntil("ready").back()["event"], "ready");
  ASSERT_EQ(quiet.eventsUntil("ready").back()["event"], "ready");
  std::this_thread::sleep_for(500ms);
  const long early = residentKb(zeros.pid()), quietEarly = residentKb(quiet.pid());
  std::this_thread::sleep_for(3s);
  const long late = residentKb(zeros.pid()), quietLate = residentKb(quiet.pid());
  ASSERT_GT(early, 0);
  ASSERT_GT(quietEarly, 0);
  // Holding the line grew it by megabytes a second.
  EXPECT_LT((late - early) - (quietLate - quietEarly), 1024)
      << early << " kB, then " << late << " kB; silent: " << quietEarly << " kB, then " << quietLate << " kB";
  for (ChildProcess* tool : {&zeros, &quiet}) {
    tool->signal(SIGTERM);
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.exitStatus, 0);
    ASSERT_FALSE(end.events.empty());
    EXPECT_EQ(end.events.back()["event"], "done");
  }
}

TEST_F(Scripted, CommandsWrittenBeforeReadyAreReadAfterIt) {
  // The model download holds "ready" back while the commands are already waiting.
  auto tool = start({"--input", kLong}, json::object(), {{"status", "supported"}, {"progress", {0, 0.5, 1}}});
  tool->send("pause\nresume\npause\n");
  ASSERT_EQ(tool->eventsUntil("ready").back()["event"], "ready");
  std::this_thread::sleep_for(1s);
  tool->send("pause\nresume\n");  // a second pause changes nothing; this resume ends the pause
  std::this_thread::sleep_for(1s);
  tool->send("resume\npause\n");  // a resume while recording changes nothing
  std::this_thread::sleep_for(1s);
  tool->send("stop\n");
  const auto end = tool->wait(30s);
  EXPECT_EQ(end.exitStatus, 0);
  ASSERT_FALSE(end.events.empty());
  // Recorded: the few buffers before the reader started, then the one second between the resume and
  // the last pause; "stop" while paused reports the time before the pause.
  const double seconds = end.events.back()["seconds"].get<double>();
  EXPECT_GE(seconds, 0.8);
  EXPECT_LE(seconds, 1.45);
}

TEST_F(Scripted, TerminationBeforeReadyKillsAndAfterStopChangesNothing) {
  {
    auto tool = start({"--input", kShort}, json::object(), {{"status", "supported"}, {"progress", {0, 0.5, 1}}});
    ASSERT_EQ(tool->eventsUntil("downloading").back()["event"], "downloading");
    tool->signal(SIGTERM);
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.signal, SIGTERM);
    EXPECT_TRUE(named(end.events, "ready").empty());
  }
  {
    auto tool = start({"--input", kShort}, json::object(), {{"liveEvery", 0.2}});
    ASSERT_EQ(tool->eventsUntil("ready").back()["event"], "ready");
    std::this_thread::sleep_for(500ms);
    tool->send("stop\n");
    tool->signal(SIGTERM);
    std::this_thread::sleep_for(50ms);
    tool->signal(SIGTERM);
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(named(end.events, "done").size(), 1u);
    ASSERT_FALSE(end.events.empty());
    EXPECT_EQ(end.events.back()["event"], "done");  // after every text
  }
}

// A parent that signals as soon as it reads "ready" always gets a finished recording: the handling
// is there before the line is.
TEST_F(Scripted, TerminationTheMomentReadyIsReadEndsTheRecording) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    auto tool = start({"--input", kShort});
    const auto events = tool->eventsUntil("ready");
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "ready") << attempt;
    tool->signal(SIGTERM);
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.signal, 0) << attempt;
    EXPECT_EQ(end.exitStatus, 0) << attempt;
    ASSERT_FALSE(end.events.empty()) << attempt;
    EXPECT_EQ(end.events.back()["event"], "done") << attempt;
    const auto file = record_test::probe(out);
    EXPECT_TRUE(file.readable) << attempt;
    EXPECT_EQ(file.codec, "aac") << attempt;
  }
}

// With a file as the microphone a level can come before ready: a parent that signals on the first
// line it reads, whichever it is, gets a finished recording. Ctrl-C's SIGINT and the SIGHUP of a
// closed terminal stop it as SIGTERM does.
TEST_F(Scripted, EachStopSignalOnTheFirstLineEndsTheRecording) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto tool = start({"--input", kShort});
      const auto first = tool->nextEvent(30s);
      ASSERT_TRUE(first) << signal;
      tool->signal(signal);
      const auto end = tool->wait(30s);
      EXPECT_EQ(end.signal, 0) << signal << " after " << first->dump();
      EXPECT_EQ(end.exitStatus, 0) << signal;
      ASSERT_FALSE(end.events.empty()) << signal;
      EXPECT_EQ(end.events.back()["event"], "done") << signal;
      const auto file = record_test::probe(out);
      EXPECT_TRUE(file.readable) << signal;
      EXPECT_EQ(file.codec, "aac") << signal;
    }
  }
}

// A signal the parent started the tool with ignored stays ignored, as a background job's SIGINT is;
// SIGQUIT keeps its default action.
TEST_F(Scripted, SignalsIgnoredAtStartAndSigquitAreLeftAlone) {
  // No core file from the SIGQUIT.
  const std::vector<std::string> shell{"/bin/sh", "-c", "trap '' INT HUP; ulimit -c 0; exec \"$@\"", "sh"};
  {
    auto tool = start({"--input", kShort}, json::object(), json::object(), shell);
    ASSERT_EQ(tool->eventsUntil("ready").back()["event"], "ready");
    tool->signal(SIGINT);
    tool->signal(SIGHUP);
    EXPECT_TRUE(named(tool->eventsFor(600ms), "done").empty());  // still recording
    tool->send("stop\n");
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.exitStatus, 0);
    ASSERT_FALSE(end.events.empty());
    EXPECT_EQ(end.events.back()["event"], "done");
  }
  {
    auto tool =
        start({"--input", kShort}, json::object(), json::object(), {"/bin/sh", "-c", "ulimit -c 0; exec \"$@\"", "sh"});
    ASSERT_EQ(tool->eventsUntil("ready").back()["event"], "ready");
    tool->signal(SIGQUIT);
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.signal, SIGQUIT);
    EXPECT_TRUE(named(end.events, "done").empty());
  }
}

// A sound file that blocks, a FIFO with no writer above all, holds up nothing: "stop", the end of
// standard input and each stop signal end the recording, with ready and done like any other.
TEST_F(Scripted, ASoundFileThatBlocksIsStoppedLikeAnyOther) {
  enum class Stop { line, endOfInput, signal };
  struct Case {
    const char* option;
    Stop stop;
    int signal;
  };
  const std::vector<Case> cases{
      {"--input", Stop::line, 0},
      {"--input", Stop::endOfInput, 0},
      {"--input", Stop::signal, SIGTERM},
      {"--input", Stop::signal, SIGINT},
      {"--call-input", Stop::line, 0},
      {"--call-input", Stop::endOfInput, 0},
      {"--call-input", Stop::signal, SIGTERM},
      {"--call-input", Stop::signal, SIGHUP},
  };
  int number = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.option) + " " + std::to_string(int(c.stop)) + " " + std::to_string(c.signal);
    const std::string fifo = dir / ("blocking-" + std::to_string(number++));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::remove(out);
    auto tool = start({c.option, fifo});
    switch (c.stop) {
      case Stop::line: tool->send("stop\n"); break;
      case Stop::endOfInput: tool->closeInput(); break;
      case Stop::signal:
        awaitOutput();
        tool->signal(c.signal);
        break;
    }
    const auto end = tool->wait(30s);
    EXPECT_EQ(end.signal, 0) << what;
    EXPECT_EQ(end.exitStatus, 0) << what;
    EXPECT_EQ(named(end.events, "ready").size(), 1u) << what;
    ASSERT_FALSE(end.events.empty()) << what;
    const auto done = end.events.back();
    EXPECT_EQ(done["event"], "done") << what;
    EXPECT_EQ(done.value("seconds", -1.0), 0.0) << what;  // the sources never started
    if (std::string(c.option) == "--call-input") {
      EXPECT_EQ(done.value("callHeard", true), false) << what;
    }
  }
}

// A FIFO whose writer sends some sound and then stalls: what came is recorded, and the stop ends
// the recording while the feeder waits for more.
TEST_F(Scripted, AFifoWhoseWriterStallsIsRecordedUpToTheStall) {
  // Eight seconds of tone (FFmpeg reads about five of a stream before the file counts as open) in a
  // WAV whose header promises thirty.
  const std::string wav = dir / "tone.wav";
  record_test::writeWav(wav, 16000, 1, 128000, [](uint32_t i, uint16_t) { return 0.3 * std::sin(i * 0.2); });
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 44u + 256000u);
  const uint32_t promised = 960000;
  const uint32_t riff = promised + 36;
  std::memcpy(bytes.data() + 4, &riff, 4);
  std::memcpy(bytes.data() + 40, &promised, 4);

  int number = 0;
  for (const int signal : {0, SIGTERM}) {
    const std::string fifo = dir / ("stalling-" + std::to_string(number++));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::remove(out);
    auto tool = start({"--input", fifo});
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // once the tool opens it to read
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // The eight seconds are recorded; then nothing more comes.
    double recorded = 0;
    while (recorded < 7.9) {
      const auto event = tool->nextEvent(30s);
      ASSERT_TRUE(event) << signal;
      if ((*event)["event"] == "level") recorded = (*event)["seconds"].get<double>();
    }
    tool->eventsFor(500ms);
    if (signal != 0) {
      tool->signal(signal);
    } else {
      tool->send("stop\n");
    }
    const auto end = tool->wait(30s);
    ::close(writer);
    EXPECT_EQ(end.signal, 0) << signal;
    EXPECT_EQ(end.exitStatus, 0) << signal;
    ASSERT_FALSE(end.events.empty()) << signal;
    const auto done = end.events.back();
    ASSERT_EQ(done["event"], "done") << signal;
    const double seconds = done["seconds"].get<double>();
    EXPECT_GE(seconds, 7.9) << signal;
    EXPECT_LE(seconds, 8.05) << signal;  // no silence made up while the writer stalled
    const auto file = record_test::probe(out);
    EXPECT_TRUE(file.readable) << signal;
    EXPECT_NEAR(record_test::decodedSeconds(out), seconds, 0.1) << signal;
  }
}

// Started with standard descriptors closed, the tool gives them to /dev/null first: the recording
// never takes descriptor 1, and the event lines go nowhere instead of into it.
TEST_F(Scripted, ClosedStandardDescriptorsDoNotTakeTheRecording) {
  struct Case {
    const char* name;
    std::string command;
    double seconds;  // at least
  };
  const std::string tool = std::string(PELLIX_LISTEN_FAKE) + " record --out '" + out + "' --input '" + kLong + "'";
  const std::vector<Case> cases{
      {"output", "(sleep 1.5; echo stop) | " + tool + " >&-", 1.0},
      // No input is its end: it stops at once.
      {"all", tool + " <&- >&- 2>&-", 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(out);
    const std::string command = "PELLIX_FAKE_DEVICES='{}' PELLIX_FAKE_SPEECH='{}' sh -c \"" + c.command + "\"";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": " << status;
    const auto file = record_test::probe(out);
    EXPECT_EQ(file.codec, "aac") << c.name;
    EXPECT_GE(file.duration, c.seconds) << c.name;
  }
}

// An output that is one of the inputs, by whatever path or link, would be emptied before it is
// read: refused before anything is opened for writing.
TEST_F(Scripted, AnOutputThatIsAnInputIsRefused) {
  const std::string input = dir / "input.wav";
  std::filesystem::copy_file(kShort, input);
  std::filesystem::create_symlink(input, dir / "link.wav");
  std::filesystem::create_hard_link(input, dir / "hard.wav");
  const std::string sameFolder = dir / "sub";
  std::filesystem::create_directory(sameFolder);
  const auto before = std::filesystem::file_size(input);
  for (const std::string& path :
       {input, std::string(dir / "link.wav"), std::string(dir / "hard.wav"), sameFolder + "/../input.wav"}) {
    for (const std::string option : {"--input", "--call-input"}) {
      out = path;
      const auto events =
          failing(option == "--input" ? std::vector<std::string>{"--input", input}
                                      : std::vector<std::string>{"--input", kShort, "--call-input", input});
      ASSERT_EQ(events.size(), 1u) << path << " " << option;
      EXPECT_EQ(events[0], (json{{"event", "error"},
                                 {"message",
                                  "The recording can't be written: it would overwrite the sound file it "
                                  "records from."}}))
          << path << " " << option;
      EXPECT_EQ(std::filesystem::file_size(input), before);
      EXPECT_EQ(record_test::probe(input).codec, "pcm_s16le");
    }
  }
}

// The file mode's length of AAC files is their sound's, not the encoder's padding after it: that of
// ffprobe, for ffmpeg's own files and for the tool's recordings.
// The file mode writes nothing that a signal could leave half done: on a FIFO with no writer,
// SIGTERM and SIGINT end it by their default action, as they end any program.
TEST_F(Scripted, TheFileModeOnAFifoEndsByItsSignalsAsUsual) {
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string fifo = dir / ("file-mode-" + std::to_string(signal));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ChildProcess tool({PELLIX_LISTEN_FAKE, "file", fifo});
    std::this_thread::sleep_for(300ms);  // most likely waiting for a writer by now; any moment will do
    tool.signal(signal);
    const auto end = tool.wait(30s);
    EXPECT_EQ(end.signal, signal);
    EXPECT_TRUE(end.events.empty());
  }
}

TEST_F(Scripted, TheFileModeGivesTheLengthOfAacSound) {
  const std::string made = dir / "made.m4a";
  const std::string command = "ffmpeg -nostdin -v error -y -i '" + kShort + "' -t 2.99 -c:a aac '" + made + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  recording({"--input", kLong}, 2300ms);
  for (const std::string& file : {made, out}) {
    const auto run = testing_support::runTool(PELLIX_LISTEN_FAKE, {"file", file});
    ASSERT_EQ(run.exitStatus, 0) << file;
    ASSERT_FALSE(run.events.empty());
    const double probed = record_test::probe(file).duration;
    EXPECT_EQ(run.events.back()["event"], "done");
    EXPECT_NEAR(run.events.back()["seconds"].get<double>(), probed, 0.0051) << file;
  }
}

// The samples ffmpeg decodes from a recorded file, at most `seconds` of them.
std::vector<float> decoded(const std::string& path, double seconds) {
  const std::string raw = path + ".raw";
  testing_support::runToEnd({"/usr/bin/ffmpeg", "-nostdin", "-v", "quiet", "-y", "-i", path, "-t",
                             std::to_string(seconds), "-f", "f32le", raw});
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

// The canceller runs only on call audio and only when it is on (as by default): without a call,
// and with PELLIX_LISTEN_ECHO off, a silent call leaves the very samples a recording had before it.
TEST_F(Scripted, TheEchoSettingAndRecordingsWithoutCallAudio) {
  const std::string silent = dir / "silent.wav";
  record_test::writeWav(silent, 16000, 1, 16000, [](uint32_t, uint16_t) { return 0.0; });
  const auto take = [&](const std::string& name, const std::vector<std::string>& more, const std::string& echo) {
    const std::string file = dir / name;
    std::vector<std::string> args{PELLIX_LISTEN_FAKE, "record", "--out", file, "--input", kShort};
    args.insert(args.end(), more.begin(), more.end());
    std::map<std::string, std::string> env{{"PELLIX_FAKE_SPEECH", "{}"}};
    if (!echo.empty()) env["PELLIX_LISTEN_ECHO"] = echo;
    ChildProcess tool(args, env);
    EXPECT_EQ(tool.eventsUntil("ready").back()["event"], "ready") << name;
    // Past the 3 s compared, however slowly a busy machine feeds the file.
    while (const auto e = tool.nextEvent(60s))
      if ((*e)["event"] == "level" && (*e)["seconds"].get<double>() >= 3.5) break;
    tool.send("stop\n");
    EXPECT_EQ(tool.wait(60s).exitStatus, 0) << name;
    return decoded(file, 3.0);
  };
  // The four at once: each takes its time in real time.
  auto aloneRun = std::async(std::launch::async, take, "alone.m4a", std::vector<std::string>{}, "");
  auto aloneOnRun = std::async(std::launch::async, take, "alone-on.m4a", std::vector<std::string>{}, "on");
  auto offRun =
      std::async(std::launch::async, take, "off.m4a", std::vector<std::string>{"--call-input", silent}, "off");
  auto onRun = std::async(std::launch::async, take, "on.m4a", std::vector<std::string>{"--call-input", silent}, "");
  const auto alone = aloneRun.get(), aloneOn = aloneOnRun.get(), off = offRun.get(), on = onRun.get();
  ASSERT_EQ(alone.size(), 48000u);
  EXPECT_EQ(aloneOn, alone);
  EXPECT_EQ(off, alone);

  // On, the same sound comes a frame and the canceller's own few milliseconds late.
  ASSERT_EQ(on.size(), alone.size());
  EXPECT_NE(on, alone);
  double best = 0;
  for (size_t lag = 160; lag < 600; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i + lag < on.size(); ++i) {
      xy += double(alone[i]) * on[i + lag];
      xx += double(alone[i]) * alone[i];
      yy += double(on[i + lag]) * on[i + lag];
    }
    best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.9);  // through the AAC coder twice, at two alignments
}

TEST_F(Scripted, AnEchoSettingOfNeitherOnNorOffIsOneErrorLine) {
  for (const std::string value : {"yes", "ON", "off "}) {
    const auto run = testing_support::runTool(PELLIX_LISTEN_FAKE, {"record", "--out", out, "--input", kShort},
                                              {{"PELLIX_LISTEN_ECHO", value}});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.lines, (std::vector<std::string>{json{
                             {"event", "error"},
                             {"message", "PELLIX_LISTEN_ECHO can't be \"" + value + "\" (it takes \"on\" or \"off\")."}}
                                                       .dump()}));
    EXPECT_EQ(run.standardError, "");
  }
  // A value of any length is quoted by its first 100 characters.
  const auto run = testing_support::runTool(PELLIX_LISTEN_FAKE, {"record", "--out", out, "--input", kShort},
                                            {{"PELLIX_LISTEN_ECHO", std::string(100'000, 'o')}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.lines,
            (std::vector<std::string>{json{{"event", "error"},
                                           {"message", "PELLIX_LISTEN_ECHO can't be \"" + std::string(100, 'o') +
                                                           "\u2026\" (it takes \"on\" or \"off\")."}}
                                          .dump()}));
}

// What the microphone heard since its last whole buffer comes with the engine's stop (here 50 ms of
// tone after silence): it ends the file, and `done` counts it.
TEST_F(Scripted, TheMicrophonesLastShortBufferEndsTheFile) {
  const auto events = recording({}, 600ms, {{"micStopFrames", 2400}});
  ASSERT_FALSE(events.empty());
  const auto samples = decoded(out, 60);
  // The decoder gives whole coder frames; the sound ends where `done` says.
  const auto n = size_t(std::lround(events.back()["seconds"].get<double>() * 16000));
  ASSERT_GT(n, 3200u);
  ASSERT_GE(samples.size(), n);
  EXPECT_NEAR(record_test::probe(out).duration * 16000, double(n), 80);
  const auto rms = [&](size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
  };
  EXPECT_GT(rms(n - 600, n - 200), 0.25);  // the tone's 0.35, away from the coder's edges
  EXPECT_LT(rms(n - 3200, n - 1600), 0.01);
}

}  // namespace
