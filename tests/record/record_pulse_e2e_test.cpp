// The product binary recording a live microphone and the computer's own sound from a private
// PulseAudio daemon that the test starts, with speech played into both in real time.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "recorded_file.h"
#include "sound_files.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using record_test::ChildProcess;
using record_test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/";
const std::string kLong = kSpeech + "sense_and_sensibility_01_austen_64kb-0870.wav";   // 7.1 s
const std::string kShort = kSpeech + "sense_and_sensibility_01_austen_64kb-0930.wav";  // 3.3 s

// A PulseAudio daemon of the test's own: "speakers" (48 kHz stereo, the default output) and "mic"
// (44.1 kHz mono) null sinks; the default source, the microphone, is the monitor of "mic".
class PulseDaemon {
 public:
  PulseDaemon() {
    std::ofstream(dir / "test.pa") << "load-module module-native-protocol-unix socket=" << (dir / "native")
                                   << " auth-anonymous=1\n"
                                      "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
                                      "load-module module-null-sink sink_name=mic rate=44100 channels=1\n"
                                      "set-default-sink speakers\n"
                                      "set-default-source mic.monitor\n";
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/pulseaudio", "-n", "-F", dir / "test.pa", "--daemonize=no",
                                 "--exit-idle-time=-1", "--log-target=file:" + (dir / "log")},
        env({{"HOME", dir.path()}, {"XDG_RUNTIME_DIR", dir.path()}}));
    for (int i = 0; i < 100 && !answers(); ++i) std::this_thread::sleep_for(100ms);
  }

  bool answers() const { return record_test::runToEnd({"/usr/bin/pactl", "info"}, env()).second == 0; }

  std::map<std::string, std::string> env(std::map<std::string, std::string> more = {}) const {
    more["PULSE_SERVER"] = "unix:" + (dir / "native");
    return more;
  }

  // Plays a file into a sink in real time.
  std::unique_ptr<ChildProcess> play(const std::string& sink, const std::string& file) const {
    return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/paplay", "--device=" + sink, file},
                                          env());
  }

  TempDir dir;

 private:
  std::unique_ptr<ChildProcess> daemon_;
};

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const json& e) { return e.value("event", "") == name; });
  return out;
}

size_t wordsHeard(const std::vector<json>& texts, const std::string& source, const std::string& reference) {
  std::set<std::string> heard;
  for (const auto& t : texts) {
    if (!t["final"].get<bool>() || t.value("source", "") != source) continue;
    std::istringstream in(t["text"].get<std::string>());
    for (std::string w; in >> w;) heard.insert(w);
  }
  std::istringstream in(reference);
  std::set<std::string> ref;
  for (std::string w; in >> w;) ref.insert(w);
  return size_t(std::count_if(ref.begin(), ref.end(), [&](const std::string& w) { return heard.count(w) > 0; }));
}

TEST(RecordLive, MicrophoneAndCallFromTheSoundServer) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.answers()) << "the test's PulseAudio daemon didn't start";
  const std::string out = pulse.dir / "meeting.m4a";
  ChildProcess tool({PELLIX_LISTEN, "record", "--out", out, "--call"}, pulse.env({{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}}));
  auto events = tool.eventsUntil("ready");
  ASSERT_FALSE(events.empty());
  ASSERT_EQ(events.back(), (json{{"event", "ready"}, {"locale", "en_US"}, {"call", true}}));
  EXPECT_TRUE(named(events, "warning").empty());
  // A null sink's monitor answers a new recording after its current block, so the first buffer can
  // come a second or so after the start; from then on the microphone sets the pace.
  auto firstBuffer = Clock::now();
  while (named(events, "level").empty()) {
    const auto e = tool.nextEvent(10s);
    ASSERT_TRUE(e) << "no level event";
    events.push_back(*e);
    firstBuffer = Clock::now();
  }

  auto mic = pulse.play("mic", kLong);
  std::this_thread::sleep_for(500ms);
  auto call = pulse.play("speakers", kShort);
  EXPECT_EQ(mic->wait(30s).exitStatus, 0);
  EXPECT_EQ(call->wait(30s).exitStatus, 0);
  std::this_thread::sleep_for(1s);
  tool.send("stop\n");
  const auto stopped = Clock::now();
  const auto end = tool.wait(60s);
  events.insert(events.end(), end.events.begin(), end.events.end());
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.standardError, "");
  ASSERT_EQ(events.back()["event"], "done");
  EXPECT_TRUE(named(events, "error").empty());

  const auto texts = named(events, "text");
  EXPECT_GE(wordsHeard(texts, "mic", "and mister john dashwood had then leisure to consider how much there might be"), 5u);
  EXPECT_GE(wordsHeard(texts, "call", "he might even have been made amiable himself"), 3u);
  EXPECT_EQ(events.back()["callHeard"], true);

  // What was recorded is the time from the first buffer (of 4096 frames at 44.1 kHz) to "stop".
  const double seconds = events.back()["seconds"].get<double>();
  EXPECT_NEAR(seconds, std::chrono::duration<double>(stopped - firstBuffer).count() + 4096 / 44100.0, 0.3);
  const auto levels = named(events, "level");
  ASSERT_GT(levels.size(), 20u);
  double loudest = 0;
  for (const auto& l : levels) loudest = std::max(loudest, l["value"].get<double>());
  EXPECT_GT(loudest, 0.5);  // speech, not the silence of a dead source

  const auto file = record_test::probe(out);
  EXPECT_EQ(file.codec, "aac");
  EXPECT_EQ(file.sampleRate, 16000);
  EXPECT_EQ(file.channels, 1);
  EXPECT_NEAR(file.duration, seconds, 0.1);
}

}  // namespace
