/*
 * Checks that results queued on a transcriber come out as JSON events on standard output. Each
 * test fills the queue and finishes it before reading, because the helper waits for the reading
 * thread to end. The captured lines are then parsed and compared as JSON, so key order and number
 * format don't matter here.
 */
#include "speech/results_reader.h"

#include <gtest/gtest.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "unit/stdout_capture.h"

using speech::Result;
using speech::Transcriber;

namespace {

std::vector<nlohmann::json> readAll(const std::shared_ptr<Transcriber>& transcriber,
                                    std::optional<std::string> source) {
  StdoutCapture capture;
  // Joined before the capture is restored, so everything the thread emitted is flushed into the
  // temporary file and not onto the real output.
  speech::readResults(transcriber, std::move(source)).join();
  capture.restore();
  std::vector<nlohmann::json> events;
  for (const auto& l : capture.lines()) events.push_back(nlohmann::json::parse(l));
  return events;
}

std::shared_ptr<Transcriber> transcriber() {
  return std::make_shared<Transcriber>("en_US", speech::ReportingOptions{}, speech::AttributeOptions{});
}

TEST(ResultsReader, EveryResultBecomesATextEvent) {
  auto t = transcriber();
  // The second time is a length, not an end: 0.125 + 1.0 = 1.125, written as 1.13.
  t->results().push({"hello there", {0.125, 1.0}, false});
  t->results().push({"", {2.5, 0.004}, true});
  // A NaN start makes the end NaN as well; both are written as 0, so the text isn't lost with an
  // event that can't be serialised.
  t->results().push({"odd time", {std::nan(""), 1.0}, true});
  t->results().finish();
  const auto events = readAll(t, std::nullopt);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0],
            nlohmann::json::parse(R"({"end":1.13,"event":"text","final":false,"start":0.13,"text":"hello there"})"));
  EXPECT_EQ(events[1], nlohmann::json::parse(R"({"end":2.5,"event":"text","final":true,"start":2.5,"text":""})"));
  EXPECT_EQ(events[2]["start"], 0);
  EXPECT_EQ(events[2]["end"], 0);
  EXPECT_FALSE(events[0].contains("source"));
}

TEST(ResultsReader, TheSourceTagIsTheSixthKey) {
  auto t = transcriber();
  t->results().push({"x", {1.004, 0}, true});
  t->results().finish();
  const auto events = readAll(t, "call");
  ASSERT_EQ(events.size(), 1u);
  // The six are end, event, final, source, start and text; without a source the key is left out,
  // not written empty.
  EXPECT_EQ(events[0].size(), 6u);
  EXPECT_EQ(events[0]["source"], "call");
  EXPECT_EQ(events[0]["start"], 1);
}

TEST(ResultsReader, AnEmptySequenceWritesNothing) {
  auto t = transcriber();
  t->results().finish();
  EXPECT_TRUE(readAll(t, "mic").empty());
}

TEST(ResultsReader, AnErrorAfterThreeResultsEndsWithOneErrorEvent) {
  auto t = transcriber();
  for (int i = 0; i < 3; ++i) t->results().push({"r" + std::to_string(i), {double(i), 1}, true});
  // The error waits its turn behind the queued results, so all three texts are written before it.
  t->results().finish(std::make_exception_ptr(speech::SpeechError("the engine went away")));
  const auto events = readAll(t, std::nullopt);
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(events[i]["text"], "r" + std::to_string(i));
  EXPECT_EQ(events[3], nlohmann::json::parse(R"({"event":"error","message":"Speech stopped: the engine went away"})"));
}

}  // namespace
