#pragma once
// The tool run as its parent runs it against a sound server of the test's own: its events, the
// texts of each source, and the file it leaves, as ffprobe and ffmpeg read it.

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "pulse/pulse_support.h"
#include "support/child_process.h"

namespace pulse_test {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline const std::map<std::string, std::string> kPocketSphinx{{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}};
inline const std::string kShortWords = "he was not an ill disposed young man";
inline const std::string kOtherWords = "he might even have been made amiable himself";
inline const std::multiset<std::string> kBothLost{
    "The microphone was lost. The recording goes on and picks it up again when it's back.",
    "The call audio was lost. The recording goes on with the microphone and picks the call up again when it's back."};

inline std::set<std::string> words(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// The share of the reference's words that the texts contain. A sentence counts as heard at half its
// words: PocketSphinx finds 6 of these sentences' 8 live ("an ill disposed" as "an illness those"),
// a word more or less as the sound's start falls, and the other sentence shares only "he".
inline double recall(const std::string& texts, const std::string& reference) {
  const auto heard = words(texts), wanted = words(reference);
  size_t found = 0;
  for (const auto& word : wanted) found += heard.count(word);
  return double(found) / double(wanted.size());
}

inline std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const json& e) { return e.value("event", "") == name; });
  return out;
}

// The final texts of one source, joined.
inline std::string finalTexts(const std::vector<json>& events, const std::string& source) {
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

inline std::multiset<std::string> warnings(const std::vector<json>& events) {
  std::multiset<std::string> out;
  for (const auto& e : named(events, "warning")) out.insert(e.value("message", ""));
  return out;
}

// A recorded file's sound from `from` seconds on, 16 kHz mono.
inline std::vector<float> fileSound(const std::string& file, double from) {
  const std::string raw = output("ffmpeg -v error -ss " + std::to_string(from) + " -i '" + file +
                                 "' -f f32le -ac 1 -ar 16000 - 2>/dev/null");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::copy_n(raw.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  return samples;
}

// What ffprobe reads from a recorded file.
struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  double duration = -1;
};

inline Probe probe(const std::string& file) {
  const auto info = json::parse(
      output("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration -of json '" + file +
             "'"),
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

  bool setOutputPipeSize(int bytes) { return tool_.setOutputPipeSize(bytes); }

  // "stop", then everything up to the tool's end; false when it hasn't ended within the limit.
  // The texts come first, and a starved machine can take tens of seconds over them. `deaf`: how
  // long the parent goes on not reading after it sent "stop".
  bool stop(std::chrono::seconds limit = 60s, std::chrono::milliseconds deaf = 0ms) {
    tool_.send("stop\n");
    tool_.closeInput();
    stoppedAt = Clock::now();
    std::this_thread::sleep_for(deaf);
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

inline double between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The far end of a call played into the default sink while `record --call` runs, the canceller on
// or off: the final texts of the microphone and of the call. Empty texts and a failure where the
// tool doesn't start or end.
struct EchoTexts {
  std::string mic, call;
};
inline EchoTexts recordTheFarEnd(const std::string& server, const std::string& out, bool echo,
                                 const std::string& farEnd) {
  auto env = kPocketSphinx;
  env["PULSE_SERVER"] = server;
  env["PELLIX_LISTEN_ECHO"] = echo ? "on" : "off";
  testing_support::ChildProcess child(testing_support::commandLine(PELLIX_LISTEN, {"record", "--out", out, "--call"}),
                                      env);
  const auto start = child.eventsUntil("ready", 60s);
  EXPECT_FALSE(start.empty());
  if (start.empty() || start.back().value("event", "") != "ready") return {};
  play(farEnd, "speakers");
  std::this_thread::sleep_for(500ms);  // the echo's tail
  child.send("stop\n");
  child.closeInput();
  const auto events = child.eventsUntil("done", 60s);
  EXPECT_EQ(child.wait(testing_support::kLongestRun).exitStatus, 0);
  EXPECT_FALSE(events.empty());
  if (events.empty() || events.back().value("event", "") != "done") return {};
  return {finalTexts(events, "mic"), finalTexts(events, "call")};
}

inline const std::string kLongFarEnd = TEST_DATA "/sense_and_sensibility_01_austen_64kb-0870.wav";
inline const std::string kLongFarWords =
    "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for "
    "them";

// With the speakers' monitor as the default source (PulseAudio makes it so when the last real
// source goes), the microphone reads the very sound the call does, and that monitor may come to
// the tool before the call's: the canceller takes it out all the same. A word or two of the
// speech engine's own from the canceller's residue may match.
inline void expectTheMonitorReadTwiceStaysOut(const std::string& server, const std::string& out) {
  ASSERT_TRUE(run("pactl set-default-source speakers.monitor"));
  const EchoTexts on = recordTheFarEnd(server, out, true, kLongFarEnd);
  const EchoTexts off = recordTheFarEnd(server, out, false, kLongFarEnd);
  EXPECT_GT(recall(on.call, kLongFarWords), 0.5) << on.call;
  EXPECT_GT(recall(off.mic, kLongFarWords), 0.5) << "no echo to cancel: " << off.mic;
  EXPECT_LT(recall(on.mic, kLongFarWords), 0.2) << "the far end in the microphone: " << on.mic;
}

// What every recording that reached "stop" shows: one "done", last, after a clean exit, nothing
// on standard error, and a file whose length is what "done" says.
inline void expectWellEnded(const Recording& run, const std::string& file) {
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

}  // namespace pulse_test
