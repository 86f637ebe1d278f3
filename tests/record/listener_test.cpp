/*
 * Drives a speech listener through its life of make, prepare, start, hear and finish against a
 * fake analyzer, and checks the event lines it writes. Each test sets the fake's scenario if it
 * needs one, captures standard output, feeds buffers of a constant level and reads the texts and
 * errors back as JSON. Sound may come before the start and is kept for the analysis; after the
 * finish or a failed analysis it is dropped. A failure to prepare ends the whole process, so that
 * test runs in a child.
 */
#include "speech/listener.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "events.h"
#include "platform/fake/fake_speech.h"
#include "sound_files.h"
#include "support/record_mode.h"

namespace {

using record_test::CapturedEvents;
using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::setUpRecordMode(); }

  // `seconds` of sound in 1600-frame buffers.
  static void hear(speech::Listener& listener, double seconds) {
    // Ten buffers make a second. The 0.5 rounds the count to the nearest, so 1.1 seconds gives
    // int(11.5), 11 buffers, even if the product falls just under a whole number.
    const auto buffer = record_test::workBuffer(std::vector<float>(1600, 0.1f));
    for (int i = 0; i < int(seconds * 10 + 0.5); ++i) listener.hear(*buffer);
  }

  // The final texts, as "source: text".
  static std::vector<std::string> finals(const CapturedEvents& events) {
    std::vector<std::string> out;
    // An event without a source shows as "-", so a lost source fails the comparison instead of
    // throwing.
    for (const auto& e : events.named("text"))
      if (e["final"].get<bool>()) out.push_back(e.value("source", "-") + ": " + e["text"].get<std::string>());
    return out;
  }
};

TEST_F(ListenerTest, AnalysesWhatWasHeardBeforeItStarted) {
  CapturedEvents events;
  const auto listener = speech::Listener::make("mic");
  EXPECT_EQ(listener->locale, "en_US");
  EXPECT_EQ(listener->source, "mic");
  hear(*listener, 1.0);
  listener->prepare();
  hear(*listener, 1.0);
  listener->start();
  // The texts count hundredths of a second from the first buffer, heard before `prepare`: 1.0 +
  // 1.0 + 1.1 is 3.1 seconds, so the third text is due with a tenth to spare for rounding in the
  // sum.
  hear(*listener, 1.1);
  listener->finish();
  // Every text is out once `finish` returns.
  EXPECT_EQ(finals(events), (std::vector<std::string>{"mic: heard 100", "mic: heard 200", "mic: heard 300"}));
  EXPECT_EQ(events.named("text").size(), 6u);  // each with its provisional result first
  EXPECT_TRUE(events.named("error").empty());
}

TEST_F(ListenerTest, WithoutASourceTheTextsCarryNone) {
  CapturedEvents events;
  const auto listener = speech::Listener::make(std::nullopt);
  listener->prepare();
  listener->start();
  hear(*listener, 1.1);
  listener->finish();
  ASSERT_EQ(events.named("text").size(), 2u);
  for (const auto& e : events.named("text")) EXPECT_FALSE(e.contains("source"));
}

TEST_F(ListenerTest, HearsNothingOnceFinished) {
  CapturedEvents events;
  const auto listener = speech::Listener::make("call");
  listener->prepare();
  listener->start();
  listener->finish();
  // Two seconds would be enough for texts if any of it were still analysed.
  hear(*listener, 2.0);
  EXPECT_TRUE(events.all().empty());
}

// The fake analyzer counts seconds in the rate of the buffers it is given. What a resampler still
// holds at the end reaches it too: a second heard is a second (the last cases' result is due a
// millisecond before, for the sum of ten tenths).
TEST_F(ListenerTest, FeedsTheAnalyzerInItsOwnFormat) {
  struct Case {
    const char* scenario;
    double seconds;
  };
  // With 1.2 seconds the one text comes whatever a resampler holds back. The cases of 1.0 have
  // only a millisecond to spare, so they fail if the held frames aren't flushed at the finish.
  for (const Case c :
       {Case{R"({"bestFormat": null})", 1.2}, Case{R"({"bestFormat": {"rate": 8000, "channels": 1}})", 1.2},
        Case{R"({"bestFormat": {"rate": 48000, "channels": 2}})", 1.2},
        Case{R"({"bestFormat": {"rate": 8000, "channels": 1}, "liveEvery": 0.999})", 1.0},
        Case{R"({"bestFormat": {"rate": 44100, "channels": 2}, "liveEvery": 0.999})", 1.0}}) {
    fake::setSpeechScenario(c.scenario);
    CapturedEvents events;
    const auto listener = speech::Listener::make("mic");
    listener->prepare();
    listener->start();
    hear(*listener, c.seconds);
    listener->finish();
    EXPECT_EQ(finals(events), (std::vector<std::string>{"mic: heard 100"})) << c.scenario;
  }
}

TEST_F(ListenerTest, AFailedAnalysisIsReportedAndTheListenerStillFinishes) {
  fake::setSpeechScenario(R"({"startError": "The model broke."})");
  CapturedEvents events;
  const auto listener = speech::Listener::make("mic");
  listener->prepare();
  listener->start();
  hear(*listener, 1.0);
  listener->finish();
  const auto all = events.all();
  ASSERT_EQ(all.size(), 1u);
  // The whole object is compared: the error names no source, though the listener has one.
  EXPECT_EQ(all[0], (nlohmann::json{{"event", "error"}, {"message", "Speech stopped: The model broke."}}));
}

TEST_F(ListenerTest, WhatIsHeardAfterAFailedAnalysisIsDropped) {
  fake::setSpeechScenario(R"({"startError": "The model broke.", "startErrorAfter": 3, "liveEvery": 0.1})");
  CapturedEvents events;
  const auto listener = speech::Listener::make("mic");
  listener->prepare();
  hear(*listener, 0.5);  // five buffers wait for the analysis, which fails on the third
  EXPECT_EQ(listener->waiting(), 5u);
  listener->start();
  // The analysis fails on its own time, so this polls for up to 10 seconds. The count below is
  // read as soon as the error shows: the listener has to empty its queue before it reports.
  for (int i = 0; i < 1000 && events.named("error").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(events.named("error").size(), 1u);
  EXPECT_EQ(listener->waiting(), 0u);  // the two it never took
  hear(*listener, 3.0);
  EXPECT_EQ(listener->waiting(), 0u);  // nor anything later
  listener->finish();
  // A result is due every tenth, so the two buffers taken before the failing third gave 10 and 20,
  // and these texts stay.
  EXPECT_EQ(finals(events), (std::vector<std::string>{"mic: heard 10", "mic: heard 20"}));
  const auto errors = events.named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (nlohmann::json{{"event", "error"}, {"message", "Speech stopped: The model broke."}}));
}

TEST_F(ListenerTest, AFailedFinalisationIsIgnored) {
  fake::setSpeechScenario(R"({"finalizeError": "Too late."})");
  CapturedEvents events;
  const auto listener = speech::Listener::make("mic");
  listener->prepare();
  listener->start();
  // The text is due at 1.0 second, before the finalisation fails, so it must survive that failure.
  hear(*listener, 1.1);
  listener->finish();
  EXPECT_EQ(finals(events), (std::vector<std::string>{"mic: heard 100"}));
  EXPECT_TRUE(events.named("error").empty());
}

TEST_F(ListenerTest, SpeechThatCantStartEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of only forking, which is
  // unreliable once other threads run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  fake::setSpeechScenario(R"({"prepareError": "No engine."})");
  // The death test matches only standard error, so the child sends its event lines there. The
  // pattern is matched against the raw line, key order and spacing included.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        speech::Listener::make("mic")->prepare();
      },
      ::testing::ExitedWithCode(1), R"(\{"event":"error","message":"Speech couldn't start: No engine."\})");
}

}  // namespace
