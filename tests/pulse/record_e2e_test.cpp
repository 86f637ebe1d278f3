// The tool recording the microphone and the system's sound from a real daemon, as its parent runs
// it: each source's speech comes back as its own text, the call follows a new default output, and
// a server that is missing or dies leaves a well-ended recording, never a hang.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "pulse/pulse_support.h"
#include "support/child_process.h"

namespace {

using namespace pulse_test;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::map<std::string, std::string> kPocketSphinx{{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}};
const std::string kShortWords = "he was not an ill disposed young man";
const std::string kOtherWords = "he might even have been made amiable himself";

std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// The share of the reference's words that the texts contain.
double recall(const std::string& texts, const std::string& reference) {
  const auto heard = words(texts), wanted = words(reference);
  size_t found = 0;
  for (const auto& word : wanted) found += heard.count(word);
  return double(found) / double(wanted.size());
}

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const json& e) { return e.value("event", "") == name; });
  return out;
}

// The final texts of one source, joined.
std::string finalTexts(const std::vector<json>& events, const std::string& source) {
  std::string texts;
  for (const auto& e : named(events, "text"))
    if (e.value("final", false) && e.value("source", "") == source) texts += " " + e.value("text", "");
  return texts;
}

// A directory of the test's own, removed with everything in it.
struct Scratch {
  Scratch() {
    char name[] = "/tmp/pellix-pulse-record-XXXXXX";
    if (mkdtemp(name)) path = name;
  }
  ~Scratch() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};

// What ffprobe reads from a recorded file.
struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double duration = -1;
};

Probe probe(const std::string& file) {
  const auto info = json::parse(
      output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of json '" +
             file + "'"),
      nullptr, false);
  Probe p;
  if (info.is_discarded() || !info.contains("streams") || info["streams"].empty()) return p;
  const auto& stream = info["streams"][0];
  p.codec = stream.value("codec_name", "");
  p.rate = std::stoi(stream.value("sample_rate", "0"));
  p.channels = stream.value("channels", 0);
  p.duration = std::stod(info.value("format", json::object()).value("duration", "-1"));
  return p;
}

// One `record` run read as its parent reads it: every event in order, and when each step happened.
class Recording {
 public:
  Recording(const std::vector<std::string>& args, const std::string& server)
      : tool_(testing_support::commandLine(PELLIX_LISTEN, args), [&] {
          auto env = kPocketSphinx;
          env["PULSE_SERVER"] = server;
          return env;
        }()) {}

  // The events up to "ready"; false when the tool ended or hung before it.
  bool ready() {
    const auto start = tool_.eventsUntil("ready", 60s);
    events.insert(events.end(), start.begin(), start.end());
    readyAt = Clock::now();
    return !events.empty() && events.back().value("event", "") == "ready";
  }

  // What the tool writes for a while, read as it comes.
  void read(std::chrono::milliseconds time) {
    const auto until = Clock::now() + time;
    while (auto e = tool_.nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
      events.push_back(*e);
  }

  // "stop", then everything up to the tool's end; false when it hasn't ended within the limit.
  // The texts come first, and a starved machine can take tens of seconds over them.
  bool stop(std::chrono::seconds limit = 60s) {
    tool_.send("stop\n");
    tool_.closeInput();
    stoppedAt = Clock::now();
    const auto deadline = stoppedAt + limit;
    while (auto e = tool_.nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())))
      events.push_back(*e);
    if (Clock::now() >= deadline) return false;  // the destructor kills it
    end_ = tool_.wait(testing_support::kLongestRun);
    return true;
  }

  int exitStatus() const { return end_.exitStatus; }
  int terminatingSignal() const { return end_.signal; }
  const std::string& standardError() const { return end_.standardError; }
  const json& last() const { return events.back(); }
  std::string said() const { return events.empty() ? "nothing" : events.back().dump(); }
  double seconds() const { return last().value("seconds", -1.0); }

  Clock::time_point readyAt, stoppedAt;
  std::vector<json> events;

 private:
  testing_support::ChildProcess tool_;
  testing_support::ChildProcess::End end_;
};

double between(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// What every recording that reached "stop" shows: one "done", last, after a clean exit, nothing
// on standard error, and a file whose length is what "done" says.
void expectWellEnded(const Recording& run, const std::string& file) {
  EXPECT_EQ(run.exitStatus(), 0);
  EXPECT_EQ(run.terminatingSignal(), 0);
  EXPECT_EQ(run.standardError(), "");
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.last().value("event", ""), "done") << run.last().dump();
  EXPECT_EQ(named(run.events, "done").size(), 1u);
  EXPECT_TRUE(named(run.events, "error").empty());
  const auto recorded = probe(file);
  EXPECT_EQ(recorded.codec, "aac");
  EXPECT_EQ(recorded.rate, 16000);
  EXPECT_EQ(recorded.channels, 1);
  EXPECT_NEAR(recorded.duration, run.seconds(), 0.1);
}

class RecordTool : public PulseTest {
 protected:
  Scratch scratch;
  const std::string out = scratch.path + "/meeting.m4a";
};

// The microphone here is a 44.1 kHz one, as many are; the speakers play at 48 kHz.
TEST_F(RecordTool, TranscribesTheMicrophoneAndTheSpeakersApartAndLeavesNoStream) {
  ASSERT_TRUE(run("pactl set-default-source mic44k.monitor"));
  Recording tool({"record", "--out", out, "--call"}, server(kDir));
  ASSERT_TRUE(tool.ready()) << tool.said();
  EXPECT_EQ(tool.last(), (json{{"event", "ready"}, {"locale", "en_US"}, {"call", true}}));
  auto sources = clientRecordSources();
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"mic44k.monitor", "speakers.monitor"}));

  std::thread call([] { play(kOther, "speakers"); });
  play(kShort, "mic44k");
  call.join();
  std::this_thread::sleep_for(500ms);  // the last samples reach the tool
  ASSERT_TRUE(tool.stop()) << "the tool didn't end after stop";
  expectWellEnded(tool, out);
  EXPECT_TRUE(named(tool.events, "warning").empty());

  const std::string mic = finalTexts(tool.events, "mic"), speakers = finalTexts(tool.events, "call");
  EXPECT_GT(recall(mic, kShortWords), 0.5) << mic;
  EXPECT_GT(recall(speakers, kOtherWords), 0.5) << speakers;
  EXPECT_LT(recall(mic, kOtherWords), 0.5) << "the call leaked into the mic: " << mic;
  EXPECT_EQ(tool.last().value("callHeard", false), true);

  // The microphone's own clock sets the length: the time from "ready" to "stop", give or take a
  // few buffers and the moments the tool takes to start and to see "stop" on a busy machine.
  EXPECT_NEAR(tool.seconds(), between(tool.readyAt, tool.stoppedAt), 0.5);

  // Levels as the speech went on, loud while it played: the microphone was live, not a dead source.
  const auto levels = named(tool.events, "level");
  ASSERT_GT(levels.size(), 20u);
  double loudest = 0;
  for (const auto& level : levels) loudest = std::max(loudest, level.value("value", 0.0));
  EXPECT_GT(loudest, 0.5);
  EXPECT_TRUE(noClientRecordStreams());
}

TEST_F(RecordTool, FollowsANewDefaultOutputMidRecording) {
  Recording tool({"record", "--out", out, "--call"}, server(kDir));
  ASSERT_TRUE(tool.ready()) << tool.said();
  ASSERT_TRUE(run("pactl set-default-sink headset"));
  std::vector<std::string> sources;
  for (int i = 0; i < 100; ++i) {
    sources = clientRecordSources();
    std::sort(sources.begin(), sources.end());
    if (sources == std::vector<std::string>{"headset.monitor", "mic.monitor"}) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sources, (std::vector<std::string>{"headset.monitor", "mic.monitor"}));

  // The new default's speech is the call; the old one's, played at the same time, is heard no more.
  std::thread old([] { play(kShort, "speakers"); });
  play(kOther, "headset");
  old.join();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(tool.stop()) << "the tool didn't end after stop";
  expectWellEnded(tool, out);
  EXPECT_TRUE(named(tool.events, "warning").empty());

  const std::string call = finalTexts(tool.events, "call");
  EXPECT_GT(recall(call, kOtherWords), 0.5) << call;
  EXPECT_LT(recall(call, kShortWords), 0.5) << "the old output is still recorded: " << call;
  EXPECT_EQ(tool.last().value("callHeard", false), true);
  EXPECT_TRUE(noClientRecordStreams());
}

// A daemon of the test's own, killed while both streams record.
TEST_F(RecordTool, AServerThatDiesMidRecordingLeavesAWellEndedRecording) {
  const OwnDaemon daemon;
  ASSERT_TRUE(daemon.started()) << "the test's own daemon can't be started";
  Recording tool({"record", "--out", out, "--call"}, daemon.server());
  ASSERT_TRUE(tool.ready()) << tool.said();
  setenv("PULSE_SERVER", daemon.server().c_str(), 1);  // for paplay
  std::thread call([] { play(kOther, "speakers"); });
  play(kShort, "mic");
  call.join();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(daemon.kill()) << "the daemon still runs";
  tool.read(700ms);  // what was on its way
  const auto levels = named(tool.events, "level");
  ASSERT_FALSE(levels.empty());
  const double recordedAtDeath = levels.back().value("seconds", 0.0);
  tool.read(1s);  // the tool alone, its server gone

  ASSERT_TRUE(tool.stop()) << "the tool hung after its server died";
  expectWellEnded(tool, out);
  // What reached the tool before the death is all there; nothing is made up after it. The death
  // comes 0.3 s after the last word and can take the end of its sound with it, so half the words
  // will do (sound lost before it gives none; a loaded machine once gave exactly half).
  const std::string mic = finalTexts(tool.events, "mic"), speakers = finalTexts(tool.events, "call");
  EXPECT_GE(recall(mic, kShortWords), 0.5) << mic;
  EXPECT_GE(recall(speakers, kOtherWords), 0.5) << speakers;
  EXPECT_EQ(tool.last().value("callHeard", false), true);
  EXPECT_GT(recordedAtDeath, 3.0);
  EXPECT_LE(tool.seconds(), recordedAtDeath + 0.4) << "sound made up after the server died";
}

// PULSE_SERVER names a socket that nobody listens on, as a daemon that crashed leaves behind.
class RecordWithoutServer : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.path.empty());
    const std::string socketPath = scratch.path + "/native";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    socketPath.copy(address.sun_path, socketPath.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    ASSERT_EQ(bound, 0);
    deadServer = "unix:" + socketPath;
  }
  Scratch scratch;
  const std::string out = scratch.path + "/take.m4a";
  std::string deadServer;
};

TEST_F(RecordWithoutServer, AndNoMicrophoneFileEndsWithOneErrorLine) {
  auto env = kPocketSphinx;
  env["PULSE_SERVER"] = deadServer;
  const auto run = testing_support::runTool(PELLIX_LISTEN, {"record", "--out", out}, env);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"event":"error","message":"There's no microphone to record from."})"});
  EXPECT_EQ(run.standardError, "");
}

TEST_F(RecordWithoutServer, RecordsTheMicrophoneFileAloneAfterOneWarning) {
  Recording tool({"record", "--call", "--input", kShort, "--out", out}, deadServer);
  ASSERT_TRUE(tool.ready()) << tool.said();
  // The file's levels may come first: it is read from before the call is tried.
  std::vector<json> start;
  std::copy_if(tool.events.begin(), tool.events.end(), std::back_inserter(start),
               [](const json& e) { return e.value("event", "") != "level"; });
  EXPECT_EQ(start, (std::vector<json>{
                       {{"event", "warning"},
                        {"message", "Only the microphone is being recorded: macOS didn't open this Mac's sound (" +
                                        std::to_string(-PA_ERR_CONNECTIONREFUSED) + ")."}},
                       {{"event", "ready"}, {"locale", "en_US"}, {"call", true}}}));
  std::this_thread::sleep_for(4s);  // the file's 3 s, then silence
  ASSERT_TRUE(tool.stop()) << "the tool didn't end after stop";
  expectWellEnded(tool, out);
  EXPECT_EQ(named(tool.events, "warning").size(), 1u);
  EXPECT_EQ(tool.last().value("callHeard", true), false);
  EXPECT_GT(recall(finalTexts(tool.events, "mic"), kShortWords), 0.5) << finalTexts(tool.events, "mic");
  EXPECT_EQ(finalTexts(tool.events, "call"), "");
  // The file is read at its own pace from just before "ready" until "stop", so the recording's
  // length is that time, less what a busy machine delays.
  EXPECT_LE(tool.seconds(), between(tool.readyAt, tool.stoppedAt) + 0.5);
  EXPECT_GE(tool.seconds(), 0.75 * between(tool.readyAt, tool.stoppedAt));
}

// Laptop speakers: what the speakers play reaches the microphone 100 ms later (a loopback with that
// latency from their monitor into it), and the user speaks after the far end. With the canceller
// the microphone's text is the user's sentence alone; turned off, the far end comes back in it.
TEST_F(RecordTool, TheSpeakersEchoStaysOutOfTheMicrophonesText) {
  const std::string farWords = "and mister john dashwood had then leisure to consider how much there might be "
                               "prudently in his power to do for them";
  const std::string loopback = output(
      "pactl load-module module-loopback source=speakers.monitor sink=mic latency_msec=100 "
      "source_dont_move=true sink_dont_move=true");
  ASSERT_FALSE(loopback.empty()) << "no loopback";
  // Gone again when the test ends, however it ends: the other tests want dry speakers.
  struct Unload {
    std::string module;
    ~Unload() { run("pactl unload-module " + module); }
  } unload{loopback};
  for (const std::string echo : {"on", "off"}) {
    auto env = kPocketSphinx;
    env["PULSE_SERVER"] = server(kDir);
    env["PELLIX_LISTEN_ECHO"] = echo;
    testing_support::ChildProcess child(
        testing_support::commandLine(PELLIX_LISTEN, {"record", "--out", out, "--call"}), env);
    const auto start = child.eventsUntil("ready", 60s);
    ASSERT_FALSE(start.empty());
    ASSERT_EQ(start.back().value("event", ""), "ready") << start.back().dump();
    play(TEST_DATA "/sense_and_sensibility_01_austen_64kb-0870.wav", "speakers");
    std::this_thread::sleep_for(300ms);  // the echo's tail
    play(kShort, "mic");
    std::this_thread::sleep_for(500ms);
    child.send("stop\n");
    child.closeInput();
    const auto events = child.eventsUntil("done", 60s);
    EXPECT_EQ(child.wait(testing_support::kLongestRun).exitStatus, 0);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().value("event", ""), "done");

    const std::string mic = finalTexts(events, "mic"), call = finalTexts(events, "call");
    EXPECT_GT(recall(call, farWords), 0.5) << echo << ": " << call;
    if (echo == "on") {
      EXPECT_GT(recall(mic, kShortWords), 0.5) << mic;
      EXPECT_LT(recall(mic, farWords), 0.25) << "the far end in the microphone: " << mic;
    } else {
      EXPECT_GT(recall(mic, farWords), 0.5) << "no echo to cancel: " << mic;
    }
  }
}

}  // namespace
