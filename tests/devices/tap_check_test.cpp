// The tap-check mode over the scripted hardware: one status line, and nothing left behind.

#include "sources/tap_check.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_devices.h"
#include "unit/stdout_capture.h"

namespace {

// The test scripts the fake hardware with one JSON scenario, runs the tap check once and compares
// all it wrote to standard output with the one expected line. It then reads the fake's own
// records: no hardware object may still be alive, and no journal entry may mention an IOProc. The
// scenario must be set before the check runs, since it decides what the check finds.
struct Check {
  const char* scenario;
  const char* line;
};

class TapCheck : public testing::TestWithParam<Check> {};

TEST_P(TapCheck, WritesOneStatusLineAndLeavesNothing) {
  fake::setDeviceScenario(GetParam().scenario);
  std::vector<std::string> lines;
  {
    // The capture is ended before the assertions run, so what they print reaches the real standard
    // output.
    StdoutCapture capture;
    sources::tapCheck();
    capture.restore();
    lines = capture.lines();
  }
  EXPECT_EQ(lines, std::vector<std::string>{GetParam().line});
  EXPECT_EQ(fake::liveHardwareObjects(), 0);
  for (const auto& call : fake::hardwareJournal()) EXPECT_EQ(call.find("IOProc"), std::string::npos) << call;
}

// The empty scenario gives the fake's own format, 2 channels at 48000. A rate of 44100.5 must come
// out unrounded, and only a failure that has a status, such as -50, ends its message with a
// number.
INSTANTIATE_TEST_SUITE_P(
    Findings, TapCheck,
    testing::Values(
        Check{"{}", R"({"call":true,"channels":2,"event":"status","rate":48000})"},
        Check{R"({"tapRate": 44100.5, "tapChannels": 6})",
              R"({"call":true,"channels":6,"event":"status","rate":44100.5})"},
        Check{
            R"({"tapCreateStatus": -50})",
            R"({"call":false,"event":"status","message":"The sound server (PulseAudio or PipeWire) didn't open the computer's sound: error -50."})"},
        Check{R"({"tapFormatFloat": false})",
              R"({"call":false,"event":"status","message":"The computer's sound comes in a form Pellix can't read."})"},
        Check{
            R"({"aggregateIdZero": true})",
            R"({"call":false,"event":"status","message":"The sound server (PulseAudio or PipeWire) didn't open the computer's sound."})"}));

}  // namespace
