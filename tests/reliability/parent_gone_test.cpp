// A recording whose parent goes away: its standard output closed (the next event line meets a
// closed pipe), its standard input ended, or the parent killed. The tool must go through its
// normal end: exit status 0, and a complete file whose length is the time recorded.
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "record/recorded_file.h"
#include "record/sound_files.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

const std::string kSpeech = std::string(LIBRIVOX) + "/sense_and_sensibility_01_austen_64kb-0880.wav";  // 3.0 s

// How the parent goes: its orders to tool_parent, with pauses between them; none is a kill.
struct Departure {
  const char* name;
  std::vector<std::string> orders;  // "" waits a second
};

const Departure kDepartures[] = {
    {"OutputClosedThenStop", {"close-output", "", "send stop", "exit"}},
    {"OutputClosedThenInputEnds", {"close-output", "", "close-input", "exit"}},
    {"ParentQuitsWithoutAWord", {"exit"}},
    {"ParentKilled", {}},
};

void PrintTo(const Departure& departure, std::ostream* out) { *out << departure.name; }

class ParentGone : public testing::TestWithParam<Departure> {
 protected:
  // Orphans come to this process, so the tool can still be waited for once its parent is gone.
  static void SetUpTestSuite() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
};

// The tool's end once its parent is gone: the status waitpid gives, or none after the timeout.
std::optional<int> waitForOrphan(pid_t pid, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_P(ParentGone, TheRecordingEndsNormallyWithACompleteFile) {
  const Departure& departure = GetParam();
  record_test::TempDir dir;
  const std::string out = dir / "take.m4a";
  ChildProcess parent({TOOL_PARENT, PELLIX_LISTEN, "record", "--out", out, "--input", kSpeech});
  const auto pidLine = parent.nextLine(10s);
  ASSERT_TRUE(pidLine);
  const pid_t tool = std::stoi(*pidLine);
  bool ready = false;
  while (auto line = parent.nextLine(60s))
    if (line->find("\"event\":\"ready\"") != std::string::npos) {
      ready = true;
      break;
    }
  ASSERT_TRUE(ready);
  const auto started = Clock::now();
  std::this_thread::sleep_for(3s);

  Clock::time_point stopped;
  if (departure.orders.empty()) {
    stopped = Clock::now();
    parent.signal(SIGKILL);
  }
  for (const auto& order : departure.orders) {
    if (order.empty()) {
      std::this_thread::sleep_for(1s);
      continue;
    }
    // The recording's time ends where the tool learns of the stop.
    if (order == "send stop" || order == "close-input" || order == "exit") stopped = Clock::now();
    parent.send(order + "\n");
    if (order == "exit") break;
    // tool_parent acknowledges each order after any lines it passed on before it.
    bool acknowledged = false;
    while (auto line = parent.nextLine(10s))
      if (*line == "did " + order) {
        acknowledged = true;
        break;
      }
    ASSERT_TRUE(acknowledged) << order;
  }
  parent.wait(30s);

  const auto status = waitForOrphan(tool, 120s);
  ASSERT_TRUE(status) << "the tool did not end once its parent was gone";
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
  if (WIFEXITED(*status)) {
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }

  // The normal close path ran: the fragments were made one ordinary MPEG-4 file, nothing half done
  // beside it, and the file holds the time recorded.
  const std::string bytes = contents(out);
  EXPECT_EQ(bytes.find("moof"), std::string::npos) << "still the fragments of a recording cut off";
  EXPECT_FALSE(std::filesystem::exists(out + ".finishing"));
  const auto file = record_test::probe(out);
  ASSERT_TRUE(file.readable);
  EXPECT_EQ(file.codec, "aac");
  const double wall = std::chrono::duration<double>(stopped - started).count();
  // A file feeder never runs ahead of the clock and falls behind it by its work on a busy machine.
  EXPECT_LE(file.duration, wall + 0.2);
  EXPECT_GE(file.duration, 0.7 * wall - 0.2);
  // Decoding may add up to one AAC frame (1024 samples) of the encoder's end padding.
  EXPECT_NEAR(record_test::decodedSeconds(out), file.duration, 1024.0 / 16000 + 0.005);
}

INSTANTIATE_TEST_SUITE_P(Departures, ParentGone, testing::ValuesIn(kDepartures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
