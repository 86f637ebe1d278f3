// The tool's tap-check mode against the private daemon, run as its parent runs it.

#include "pulse/pulse_support.h"
#include "support/child_process.h"

namespace {

using namespace pulse_test;

class TapCheckTool : public PulseTest {};

TEST_F(TapCheckTool, ReportsTheSpeakersFormatAndLeavesNoStream) {
  const auto run = testing_support::runTool(PELLIX_LISTEN, {"tap-check"}, {{"PULSE_SERVER", server(kDir)}});
  EXPECT_EQ(run.exitStatus, 0);
  // Compared as raw text, so this also fixes the key order and that nothing else is written, not
  // even a second event.
  EXPECT_EQ(run.lines, std::vector<std::string>{R"({"call":true,"channels":2,"event":"status","rate":48000})"});
  EXPECT_EQ(run.standardError, "");
  EXPECT_TRUE(noClientRecordStreams());
}

TEST_F(TapCheckTool, WithNoServerReportsAFindingAndExitsZero) {
  const auto run =
      testing_support::runTool(PELLIX_LISTEN, {"tap-check"}, {{"PULSE_SERVER", "unix:/nonexistent/pellix/native"}});
  EXPECT_EQ(run.exitStatus, 0);
  // Must stop the test here on failure: the next line reads the first element, which an empty list
  // doesn't have.
  ASSERT_EQ(run.lines.size(), 1u);
  const auto event = nlohmann::json::parse(run.lines[0]);
  EXPECT_EQ(event["event"], "status");
  EXPECT_EQ(event["call"], false);
  // A socket path that doesn't exist is expected as a refused connection, its wording taken from
  // libpulse rather than spelled out.
  EXPECT_EQ(event["message"], "The sound server (PulseAudio or PipeWire) didn't open the computer's sound: " +
                                  std::string(pa_strerror(PA_ERR_CONNECTIONREFUSED)) + ".");
  // Just the three keys checked above, so no rate or channels come with a failed check.
  EXPECT_EQ(event.size(), 3u);
}

}  // namespace
