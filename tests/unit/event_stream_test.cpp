/*
 * Checks how events become lines of JSON on standard output, first as strings and then through the
 * real writer. The early tests compare serialised text byte for byte, and some parse it back. The
 * later ones emit to a redirected standard output. Emitting only hands a line over, so a flush has
 * to come before the descriptor is swapped and before the output is read. The last test redirects
 * by hand, because it needs a pipe that can fill up.
 */
#include "process/event_stream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/utf8.h"
#include "unit/stdout_capture.h"

using app::Event;

namespace {

// A refused event is recorded as a failure but doesn't stop the test; the caller then compares
// whatever `out` holds.
std::string line(const Event& event) {
  std::string out;
  EXPECT_TRUE(app::serialise(event, out));
  return out;
}

TEST(EventStream, KeysSortedAndCompact) {
  EXPECT_EQ(line({{"event", std::string("error")}, {"message", std::string("Which file?")}}),
            R"({"event":"error","message":"Which file?"})");
  EXPECT_EQ(line({{"seconds", 1.5}, {"event", std::string("done")}, {"callHeard", false}}),
            R"({"callHeard":false,"event":"done","seconds":1.5})");
  EXPECT_EQ(line({{"event", std::string("status")}, {"call", true}, {"rate", 48000.0}, {"channels", int64_t(2)}}),
            R"({"call":true,"channels":2,"event":"status","rate":48000})");
}

TEST(EventStream, StringsEscapeAsTheParentReadsThem) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a\/b")"},
      {"two\nlines", R"("two\nlines")"},
      {"tab\there", R"("tab\there")"},
      {std::string("\x01", 1), R"("\u0001")"},
      {"System Settings → Privacy", "\"System Settings → Privacy\""},
      {"Grüße", "\"Grüße\""},
  };
  for (const auto& c : cases) {
    const std::string written = line({{"event", std::string("text")}, {"text", c.text}});
    EXPECT_EQ(written, R"({"event":"text","text":)" + c.written + "}") << c.text;
    // A line break ends an event, so one inside a string must come out as the two characters \n.
    EXPECT_EQ(written.find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(written)["text"], c.text);
  }
}

TEST(EventStream, BytesThatAreNotUtf8AreWrittenAsReplacementCharacters) {
  // One replacement stands for a whole malformed sequence, not for each byte: the three bytes of
  // the surrogate give one, while \xFF\xFE gives two, as neither can begin a sequence. The x after
  // the broken sequence survives.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes
      {"a\xC3", "a\xEF\xBF\xBD"},                // cut short
      {"\xC0\xAF", "\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},          // a surrogate
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},  // broken continuation
      {"Unknown mode \xFF\xFE.", "Unknown mode \xEF\xBF\xBD\xEF\xBF\xBD."},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(platform::validUtf8(in), out) << in;
    const std::string written = line({{"event", std::string("error")}, {"message", in}});
    EXPECT_EQ(written, R"({"event":"error","message":")" + out + "\"}") << in;
    EXPECT_EQ(nlohmann::json::parse(written)["message"], out) << in;
  }
}

TEST(EventStream, WhatCantBeWrittenIsNotWritten) {
  std::string out = "untouched";
  EXPECT_FALSE(app::serialise({{"event", std::string("level")}, {"value", std::nan("")}}, out));
  EXPECT_FALSE(app::serialise({{"event", std::string("level")}, {"value", HUGE_VAL}}, out));
  EXPECT_EQ(out, "untouched");

  StdoutCapture capture;
  // The refused event leaves no trace, not even a blank line, and the next one is still written.
  app::emit({{"event", std::string("level")}, {"value", std::nan("")}});
  app::emit({{"event", std::string("done")}, {"seconds", 1.0}});
  capture.restore();
  EXPECT_EQ(capture.text(), "{\"event\":\"done\",\"seconds\":1}\n");
}

TEST(EventStream, Round2) {
  // Ties go away from zero: 0.125 is exact in binary, so 12.5 hundredths become 13. 1.005 is
  // stored slightly below its decimal value and so gives 1.0. What isn't finite becomes 0, which
  // can be written as JSON.
  const std::pair<double, double> cases[] = {
      {0.125, 0.13},
      {-0.125, -0.13},
      {2.5, 2.5},
      {1.004, 1.0},
      {1.005, 1.0},
      {0.0000625, 0.0},
      {std::numeric_limits<double>::infinity(), 0.0},
      {-std::numeric_limits<double>::infinity(), 0.0},
      {std::nan(""), 0.0},
  };
  for (const auto& [x, rounded] : cases) EXPECT_EQ(app::round2(x), rounded) << x;
}

TEST(EventStream, LinesFromManyThreadsStayWhole) {
  StdoutCapture capture;
  const std::string long_text(3000, 'x');
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        app::emit({{"event", std::string("text")}, {"text", long_text}, {"start", double(t)}});
    });
  // Destroying the jthreads joins them, so all 8 × 200 = 1600 events are emitted before the
  // restore flushes and switches back.
  threads.clear();
  capture.restore();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) EXPECT_EQ(nlohmann::json::parse(l)["text"], long_text);
}

// Standard output on a one-page pipe that nobody reads for a while: emitting never waits for it;
// once it is read, every line but some levels is there, whole and in order.
TEST(EventStream, AParentThatDoesntReadHoldsUpNoOne) {
  // Lines still queued from earlier tests must reach the old standard output, not the pipe.
  app::flushEvents();
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // The call returns the capacity actually set, which the kernel may round up, hence "at least".
  ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 4096);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  ::close(ends[1]);

  auto emitted = std::async(std::launch::async, [] {
    for (int i = 0; i < 2000; ++i) {
      app::emit({{"event", std::string("level")}, {"value", 0.5}, {"seconds", double(i)}});
      if (i % 100 == 0) app::emit({{"event", std::string("text")}, {"text", std::to_string(i)}, {"start", double(i)}});
    }
    app::emit({{"event", std::string("done")}, {"seconds", 2000.0}});
  });
  // Only noted here: asserting now would return with standard output still on the pipe and nobody
  // reading it.
  const bool returned = emitted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  std::string all;
  // The reader has to start before the flush below, which would otherwise wait on a full pipe.
  auto reader = std::async(std::launch::async, [&] {
    char chunk[4096];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) all.append(chunk, size_t(n));
  });
  emitted.wait();
  // Flushed while standard output is still the pipe, so the queued tail goes there too.
  app::flushEvents();
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes, and the reader sees its end
  ::close(saved);
  reader.wait();
  ::close(ends[0]);
  ASSERT_TRUE(returned) << "emitting waited for the reader";

  std::vector<std::string> texts;
  size_t levels = 0;
  double lastLevel = -1;
  std::istringstream lines(all);
  std::string last;
  // `last` is set after each pass, so it ends up holding the final line.
  for (std::string l; std::getline(lines, l); last = l) {
    const auto event = nlohmann::json::parse(l);  // whole lines only
    if (event["event"] == "text") texts.push_back(event["text"]);
    if (event["event"] == "level") {
      ++levels;
      // Levels may be missing but not repeated or out of order; starting at -1 lets the one at 0
      // seconds pass.
      EXPECT_GT(event["seconds"].get<double>(), lastLevel);
      lastLevel = event["seconds"];
    }
  }
  std::vector<std::string> wanted;
  for (int i = 0; i < 2000; i += 100) wanted.push_back(std::to_string(i));
  EXPECT_EQ(texts, wanted);
  EXPECT_EQ(last, R"({"event":"done","seconds":2000})");
  EXPECT_LT(levels, 2000u);  // the pipe holds about 80 lines; the queue 32 more
}

}  // namespace
