// The tool on a PipeWire server of the test's own (pipewire, WirePlumber, pipewire-pulse), as
// current desktops run it: the microphone follows the default source between real sources and
// monitors, the call stays on the monitor of the default sink, and a pipewire-pulse that crashes
// and is started again is recorded again.

#include <fstream>

#include "pulse/tool_support.h"

namespace {

using namespace pulse_test;

const std::string kPipeWireDir = PIPEWIRE_DIR;
const std::string kPipeWireDaemon = PIPEWIRE_DAEMON;

bool pipewire(const std::string& action) {
  return run("'" + kPipeWireDaemon + "' " + action + " '" + kPipeWireDir + "'");
}

class PipeWireTool : public testing::Test {
 protected:
  void SetUp() override {
    std::ifstream why(kPipeWireDir + "/why");
    if (std::string reason; std::getline(why, reason)) GTEST_SKIP() << "no PipeWire server: " << reason;
    setenv("PULSE_SERVER", server.c_str(), 1);
    ASSERT_TRUE(answers()) << "the PipeWire server doesn't answer";
    ASSERT_TRUE(run("pactl set-default-sink speakers && pactl set-default-source voiceA"));
  }
  void TearDown() override {
    run("pactl set-default-sink speakers >/dev/null 2>&1; pactl set-default-source voiceA >/dev/null 2>&1");
  }
  const std::string server = "unix:" + kPipeWireDir + "/pulse/native";
  Scratch scratch;
  const std::string out = scratch.path + "/meeting.m4a";
};

// Until the server says the default source is `name`.
bool defaultSourceIs(const std::string& name) {
  for (int i = 0; i < 50; ++i) {
    if (output("pactl get-default-source 2>/dev/null") == name + "\n") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Each step sets the defaults, then plays one sentence into the sink behind the default source,
// and the other into the other microphone's sink and into the default sink at the same time: the
// microphone must hear the first, the call the second. A stream moved from a monitor to a source
// lands on the default sink's monitor here, which would put the call's sentence into the
// microphone. The last step changes the default sink too, and plays the first sentence into the
// old one as well, which the call must no longer hear.
TEST_F(PipeWireTool, TheMicrophoneFollowsTheDefaultSourceBetweenSourcesAndMonitors) {
  struct Step {
    std::string source, sink, other, speakers;
    const std::string* file;
    const std::string* words;
    std::string oldSpeakers;
  };
  const Step steps[] = {
      {"micA.monitor", "micA", "micB", "speakers", &kShort, &kShortWords, ""},   // as it starts: a monitor
      {"voiceB", "micB", "micA", "speakers", &kOther, &kOtherWords, ""},         // from a monitor to a real source
      {"voiceA", "micA", "micB", "speakers", &kShort, &kShortWords, ""},         // to another real source
      {"micB.monitor", "micB", "micA", "speakers", &kOther, &kOtherWords, ""},   // back to a monitor
      {"voiceA", "micA", "micB", "headset", &kShort, &kShortWords, "speakers"},  // and a new default sink
  };
  ASSERT_TRUE(run("pactl set-default-source " + steps[0].source));
  ASSERT_TRUE(defaultSourceIs(steps[0].source));
  Recording tool({"record", "--out", out, "--call"}, server);
  ASSERT_TRUE(tool.ready()) << tool.said();
  std::vector<double> starts;  // the recording's seconds at the start of each step
  for (const auto& step : steps) {
    ASSERT_TRUE(run("pactl set-default-source " + step.source + " && pactl set-default-sink " + step.speakers));
    ASSERT_TRUE(defaultSourceIs(step.source)) << step.source;
    tool.read(700ms);  // the streams settle on them
    const auto levels = named(tool.events, "level");
    starts.push_back(levels.empty() ? 0 : levels.back().value("seconds", 0.0));
    const std::string& wrong = step.file == &kShort ? kOther : kShort;
    std::vector<std::thread> others;
    others.emplace_back([&] { play(wrong, step.other); });
    others.emplace_back([&] { play(wrong, step.speakers); });
    if (!step.oldSpeakers.empty()) others.emplace_back([&] { play(*step.file, step.oldSpeakers); });
    play(*step.file, step.sink);
    for (auto& other : others) other.join();
  }
  tool.read(500ms);
  ASSERT_TRUE(tool.stop()) << "the tool didn't end after stop";
  expectWellEnded(tool, out);
  EXPECT_TRUE(named(tool.events, "warning").empty());

  for (size_t i = 0; i < std::size(steps); ++i) {
    const double from = starts[i], to = i + 1 < starts.size() ? starts[i + 1] : 1e9;
    std::string mic, call;
    for (const auto& e : named(tool.events, "text")) {
      const double start = e.value("start", 0.0);
      if (!e.value("final", false) || start < from || start >= to) continue;
      (e.value("source", "") == "mic" ? mic : call) += " " + e.value("text", "");
    }
    const Step& step = steps[i];
    const std::string& wrongWords = step.words == &kShortWords ? kOtherWords : kShortWords;
    EXPECT_GE(recall(mic, *step.words), 0.5) << step.source << ": " << mic;
    EXPECT_LT(recall(mic, wrongWords), 0.5) << step.source << " records the wrong sound: " << mic;
    EXPECT_GE(recall(call, wrongWords), 0.5) << step.speakers << ", the call: " << call;
    if (!step.oldSpeakers.empty()) {
      EXPECT_LT(recall(call, *step.words), 0.5) << "the old sink is still the call: " << call;
    }
  }
}

// The call follows the default sink by moving its stream, and the server keeps where a stream
// was moved for the next one of the same key: a later recording's microphone must still be the
// default source, not the monitor the call was moved to before.
TEST_F(PipeWireTool, ALaterRecordingsMicrophoneIsStillTheDefaultSource) {
  {
    Recording first({"record", "--out", out, "--call"}, server);
    ASSERT_TRUE(first.ready()) << first.said();
    ASSERT_TRUE(run("pactl set-default-sink headset"));
    first.read(1s);  // the call moves to the headset's monitor
    ASSERT_TRUE(first.stop()) << "the tool didn't end after stop";
  }
  ASSERT_TRUE(run("pactl set-default-sink speakers"));
  const std::string later = scratch.path + "/later.m4a";
  Recording tool({"record", "--out", later, "--call"}, server);
  ASSERT_TRUE(tool.ready()) << tool.said();
  tool.read(700ms);
  std::thread headset([] { play(kOther, "headset"); });
  play(kShort, "micA");
  headset.join();
  tool.read(500ms);
  ASSERT_TRUE(tool.stop()) << "the tool didn't end after stop";
  expectWellEnded(tool, later);
  const std::string mic = finalTexts(tool.events, "mic");
  EXPECT_GE(recall(mic, kShortWords), 0.5) << mic;
  EXPECT_LT(recall(mic, kOtherWords), 0.5) << "the microphone records the call's old sink: " << mic;
}

// Its sinks and sources go with it and come back under the same names, as an update's restart
// of the service gives.
TEST_F(PipeWireTool, ACrashedPulseServiceStartedAgainIsRecordedAgain) {
  Recording tool({"record", "--out", out, "--call"}, server);
  ASSERT_TRUE(tool.ready()) << tool.said();
  tool.read(1s);
  ASSERT_TRUE(pipewire("crash-pulse")) << "pipewire-pulse still runs";
  tool.read(1s);
  ASSERT_TRUE(pipewire("start-pulse")) << "pipewire-pulse can't be started again";
  ASSERT_FALSE(std::ifstream(kPipeWireDir + "/why")) << "pipewire-pulse can't be started again";
  tool.read(1s);
  const auto levels = named(tool.events, "level");
  ASSERT_FALSE(levels.empty());
  const double back = levels.back().value("seconds", 0.0);
  std::thread speakers([] { play(kOther, "speakers"); });
  play(kShort, "micA");
  speakers.join();
  tool.read(500ms);
  ASSERT_TRUE(tool.stop()) << "the tool didn't end after stop";
  expectWellEnded(tool, out);
  EXPECT_EQ(warnings(tool.events), kBothLost);
  const std::string mic = finalTexts(tool.events, "mic"), call = finalTexts(tool.events, "call");
  EXPECT_GE(recall(mic, kShortWords), 0.5) << mic;
  EXPECT_LT(recall(mic, kOtherWords), 0.5) << "the call is in the microphone: " << mic;
  EXPECT_GE(recall(call, kOtherWords), 0.5) << call;
  EXPECT_NEAR(tool.seconds(), between(tool.readyAt, tool.stoppedAt), 0.5);
  for (const auto& text : named(tool.events, "text")) {
    if (!text.value("final", false)) continue;
    EXPECT_GE(text.value("start", 0.0), back - 0.5) << text.dump();
  }
}

TEST_F(PipeWireTool, TheSpeakersMonitorAsTheMicrophoneLeavesNoEchoInItsText) {
  expectTheMonitorReadTwiceStaysOut(server, out);
}

}  // namespace
