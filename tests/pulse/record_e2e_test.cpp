// The tool recording the microphone and the system's sound from the private daemon, as its parent
// runs it: each source's speech comes back as its own text, and no stream stays on the server.

#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "pulse/pulse_support.h"
#include "support/tool_process.h"

namespace {

using namespace pulse_test;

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

class RecordTool : public PulseTest {};

TEST_F(RecordTool, TranscribesTheMicrophoneAndTheSpeakersApartAndLeavesNoStream) {
  char name[] = "/tmp/pellix-pulse-record-XXXXXX";
  ASSERT_NE(mkdtemp(name), nullptr);
  const struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{name};
  const std::string out = std::string(name) + "/meeting.m4a";
  testing_support::ToolProcess tool(PELLIX_LISTEN, {"record", "--out", out, "--call"},
                                    {{"PULSE_SERVER", server(kDir)}, {"PELLIX_LISTEN_ENGINE", "pocketsphinx"}});
  const auto start = tool.eventsUntil("ready", std::chrono::seconds(60));
  ASSERT_FALSE(start.empty());
  ASSERT_EQ(start.back().value("event", ""), "ready") << start.back().dump();
  EXPECT_EQ(start.back().value("call", false), true);
  for (const auto& event : start) EXPECT_NE(event.value("event", ""), "warning") << event.dump();
  auto sources = clientRecordSources();
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"mic.monitor", "speakers.monitor"}));

  std::thread call([] { play(kOther, "speakers"); });
  play(kShort, "mic");
  call.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the last words' finals
  tool.write("stop\n");
  tool.closeInput();
  tool.wait();
  EXPECT_EQ(tool.exitStatus(), 0);

  std::string mic, speakers;
  nlohmann::json done;
  for (const auto& event : tool.rest()) {
    if (event.value("event", "") == "text" && event.value("final", false))
      (event.value("source", "") == "mic" ? mic : speakers) += " " + event.value("text", "");
    if (event.value("event", "") == "done") done = event;
  }
  EXPECT_GT(recall(mic, "he was not an ill disposed young man"), 0.5) << mic;
  EXPECT_GT(recall(speakers, "he might even have been made amiable himself"), 0.5) << speakers;
  EXPECT_LT(recall(mic, "he might even have been made amiable himself"), 0.5) << "the call leaked into the mic: " << mic;
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done.value("callHeard", false), true);
  EXPECT_GT(done.value("seconds", 0.0), 3.5);

  const std::string probe = output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + out + "'");
  EXPECT_NEAR(std::stod(probe.empty() ? "0" : probe), done.value("seconds", 0.0), 0.3) << probe;
  EXPECT_TRUE(noClientRecordStreams());
}

}  // namespace
