#include "record/controls.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(Controls, TrimsTabsAndUnicodeSpaces) {
  struct Case {
    const char* line;
    const char* word;
  };
  const Case cases[] = {
      {"stop", "stop"},
      {"  stop\t", "stop"},
      {"\t\tpause  ", "pause"},
      {"\u00a0resume\u3000", "resume"},
      {"\u2000\u200a\u202f\u205f\u1680stop\u2009", "stop"},
      {"stop now", "stop now"},
      {" \u200b stop", "\u200b stop"},  // a zero-width space is no space separator
      {"\n stop", "\n stop"},           // nor is a line feed
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(record::trimmed(c.line), c.word) << "line '" << c.line << "'";
}

// A control reader on a pipe, as the record mode runs it on standard input.
class Reader {
 public:
  explicit Reader(bool nonBlocking = false) {
    int ends[2];
    if (::pipe(ends) != 0) throw std::runtime_error("pipe");
    read_ = ends[0];
    write_ = ends[1];
    if (nonBlocking) ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    record::startControlReader(read_, state, stop);
  }
  ~Reader() {
    closeInput();
    // The reader ends at the end of input; its descriptor is ours to close afterwards.
    stop->try_acquire_for(5s);
    ::close(read_);
  }
  void send(const std::string& text) { ASSERT_EQ(::write(write_, text.data(), text.size()), ssize_t(text.size())); }
  void closeInput() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  bool stops() { return stop->try_acquire_for(5s); }
  // True once the reader has taken every line sent so far: a "pause" after them is seen.
  void sync() {
    state->setPaused(false);
    send("pause\n");
    for (int i = 0; i < 500 && !state->paused(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(state->paused());
  }

  std::shared_ptr<record::Recording> state = std::make_shared<record::Recording>();
  std::shared_ptr<record::StopSignal> stop = std::make_shared<record::StopSignal>(0);

 private:
  int read_ = -1, write_ = -1;
};

TEST(Controls, LinesThatStop) {
  for (const std::string text : {"stop\n", "  stop\t\n", "stop\r\n", "\u3000stop\u00a0\n", "pause\nresume\nstop\n"}) {
    Reader reader;
    reader.send(text);
    EXPECT_TRUE(reader.stops()) << text;
    reader.stop->release();  // for the destructor
  }
}

TEST(Controls, LinesThatDontStop) {
  for (const std::string text : {"Stop\n", "stop now\n", "STOP\n", "\n", "stopp\n", "st op\n", "stop\r\r\n"}) {
    Reader reader;
    reader.send(text);
    reader.sync();
    EXPECT_FALSE(reader.stop->try_acquire()) << text;
  }
}

TEST(Controls, ALineTooLongForACommandIsDropped) {
  const size_t longest = record::kLongestControlLine;
  struct Case {
    std::string text;
    bool stops;
  };
  const Case cases[] = {
      {std::string(longest - 4, ' ') + "stop\n", true},
      {std::string(longest - 4, ' ') + "stop\r\n", false},  // the carriage return makes it one too long
      {std::string(longest - 3, ' ') + "stop\n", false},
      {std::string(3 * longest, 'x') + "\nstop\n", true},  // the line after it counts
      {std::string(3 * longest, 'x') + "stop\n", false},
  };
  for (const auto& c : cases) {
    Reader reader;
    reader.send(c.text);
    if (c.stops) {
      EXPECT_TRUE(reader.stops()) << c.text.size() << " bytes";
      reader.stop->release();  // for the destructor
    } else {
      reader.sync();
      EXPECT_FALSE(reader.stop->try_acquire()) << c.text.size() << " bytes";
    }
  }
}

// The peak resident memory of this process, in kB, since it was last reset.
long peakMemoryKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

TEST(Controls, AHugeLineIsReadInFlatMemoryAndTheCommandsAfterItCount) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak
  const long before = peakMemoryKb();
  ASSERT_GT(before, 0);

  Reader reader;
  std::thread writer([&] {
    const std::string block(1 << 16, 'x');
    for (int i = 0; i < 40 * 16; ++i) reader.send(block);  // 40 MB without a line end
    reader.send("\npause\nstop\n");
  });
  // However slow the machine, the stop comes; before, it took minutes.
  EXPECT_TRUE(reader.stop->try_acquire_for(120s));
  writer.join();
  EXPECT_TRUE(reader.state->paused());
  EXPECT_LT(peakMemoryKb() - before, 8 * 1024) << "the line was held";
  reader.stop->release();
}

TEST(Controls, EndOfInputStops) {
  Reader reader;
  reader.send("pause\n");
  reader.closeInput();
  EXPECT_TRUE(reader.stops());
  EXPECT_TRUE(reader.state->paused());
  reader.stop->release();
}

TEST(Controls, ANonBlockingInputWaitsForItsLines) {
  Reader reader(true);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(reader.stop->try_acquire()) << "no input yet was taken as the end of input";
  reader.sync();
  reader.send("stop\n");
  EXPECT_TRUE(reader.stops());
  reader.closeInput();
  EXPECT_FALSE(reader.stop->try_acquire_for(200ms));  // one release, for the stop
  reader.stop->release();
}

TEST(Controls, PauseAndResume) {
  Reader reader;
  reader.send("resume\n");  // without a pause: nothing changes
  reader.sync();            // pauses
  reader.send("pause\n");   // a second pause: still paused
  reader.send("resume\n");
  for (int i = 0; i < 500 && reader.state->paused(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(reader.state->paused());
  EXPECT_FALSE(reader.stop->try_acquire());
  reader.send("stop\n");
  EXPECT_TRUE(reader.stops());
  EXPECT_FALSE(reader.state->stopped());  // the reader only signals; the record mode stops
  reader.stop->release();
}

TEST(Controls, NothingIsReadAfterStop) {
  Reader reader;
  reader.send("stop\npause\n");
  EXPECT_TRUE(reader.stops());
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(reader.state->paused());
  EXPECT_FALSE(reader.stop->try_acquire());  // one release, not a second at the end of input
  reader.stop->release();
}

// Each case in a process of its own, started as the tool is (the watch comes before any other
// thread): the death test's child.
class SignalWatchTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(SignalWatchTest, ReleasesTheStopOnceAndTheProcessGoesOn) {
  const int number = GetParam();
  EXPECT_EXIT(
      {
        const auto watch = record::SignalWatch::start();
        auto stop = std::make_shared<record::StopSignal>(0);
        watch->stopWith(stop);
        ::kill(::getpid(), number);
        if (!stop->try_acquire_for(10s)) ::_exit(2);
        ::kill(::getpid(), number);
        std::this_thread::sleep_for(100ms);
        ::_exit(stop->try_acquire() ? 3 : 0);  // one stop request per recording
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_P(SignalWatchTest, BeforeTheStopIsThereEndsTheProcessAsUsual) {
  const int number = GetParam();
  EXPECT_EXIT(
      {
        const auto watch = record::SignalWatch::start();
        ::kill(::getpid(), number);
        std::this_thread::sleep_for(10s);
        ::_exit(0);
      },
      ::testing::KilledBySignal(number), "");
}

TEST_P(SignalWatchTest, OneIgnoredAtStartStaysIgnored) {
  const int number = GetParam();
  EXPECT_EXIT(
      {
        ::signal(number, SIG_IGN);
        const auto watch = record::SignalWatch::start();
        auto stop = std::make_shared<record::StopSignal>(0);
        watch->stopWith(stop);
        ::kill(::getpid(), number);
        if (stop->try_acquire_for(300ms)) ::_exit(2);
        // The others still stop.
        ::kill(::getpid(), number == SIGTERM ? SIGINT : SIGTERM);
        ::_exit(stop->try_acquire_for(10s) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Controls, SignalWatchTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
