// The product binary recording real speech files standing in for the microphone and the call, with
// PocketSphinx transcribing both live.
#include <signal.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "recorded_file.h"
#include "sound_files.h"
#include "support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using record_test::TempDir;
using testing_support::ChildProcess;
using Clock = std::chrono::steady_clock;

const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/";
const std::string kLong = kSpeech + "sense_and_sensibility_01_austen_64kb-0870.wav";  // 7.1 s
const std::string kShort =
    kSpeech + "sense_and_sensibility_01_austen_64kb-0880.wav";  // 3.0 s, "he was not an ill disposed young man"

std::vector<std::string> recordArgs(const std::string& out, std::vector<std::string> more) {
  std::vector<std::string> args{PELLIX_LISTEN, "record", "--out", out};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

const std::map<std::string, std::string> kEnv{{"PELLIX_LISTEN_ENGINE", "pocketsphinx"}};

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const json& e) { return e.value("event", "") == name; });
  return out;
}

std::set<std::string> wordsOf(const std::vector<json>& texts) {
  std::set<std::string> words;
  for (const auto& t : texts) {
    if (!t["final"].get<bool>()) continue;
    std::istringstream in(t["text"].get<std::string>());
    for (std::string w; in >> w;) words.insert(w);
  }
  return words;
}

size_t overlap(const std::set<std::string>& heard, const std::string& reference) {
  std::istringstream in(reference);
  std::set<std::string> ref;
  for (std::string w; in >> w;) ref.insert(w);
  return size_t(std::count_if(ref.begin(), ref.end(), [&](const std::string& w) { return heard.count(w) > 0; }));
}

// What every successful run shows: "ready" once (only level events may come before it: the sources
// start first), "done" last and once, nothing on standard error.
void expectWholeRun(const std::vector<json>& events, const ChildProcess::End& end) {
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(named(events, "ready").size(), 1u);
  for (const auto& e : events) {
    if (e["event"] == "ready") break;
    EXPECT_EQ(e["event"], "level") << e.dump();
  }
  EXPECT_EQ(events.back()["event"], "done");
  EXPECT_EQ(named(events, "done").size(), 1u);
  EXPECT_TRUE(named(events, "error").empty());
  EXPECT_EQ(end.exitStatus, 0);
  EXPECT_EQ(end.standardError, "");
}

// `seconds` recorded over `wall` seconds of recording: a file standing in for the microphone never
// runs ahead of the clock, and falls behind it on a busy machine by the work each 0.1 s slice takes.
void expectRecordedTime(double seconds, double wall) {
  EXPECT_LE(seconds, wall + 0.15);
  EXPECT_GE(seconds, 0.85 * wall - 0.15);
}

// The levels' seconds climb one buffer at a time, never jumping.
void expectSteadyLevels(const std::vector<json>& events) {
  const auto levels = named(events, "level");
  ASSERT_GT(levels.size(), 5u);
  for (size_t i = 1; i < levels.size(); ++i) {
    const double step = levels[i]["seconds"].get<double>() - levels[i - 1]["seconds"].get<double>();
    EXPECT_GE(step, 0.0) << i;
    EXPECT_LE(step, 0.21) << i;
    EXPECT_GE(levels[i]["value"].get<double>(), 0.0);
    EXPECT_LE(levels[i]["value"].get<double>(), 1.0);
  }
}

TEST(Record, MicrophoneFileIsRecordedAndTranscribed) {
  TempDir dir;
  const std::string out = dir / "take.m4a";
  ChildProcess tool(recordArgs(out, {"--input", kShort}), kEnv);
  auto events = tool.eventsUntil("ready");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (json{{"event", "ready"}, {"locale", "en_US"}, {"call", false}}));
  const auto ready = Clock::now();
  std::this_thread::sleep_for(4s);
  tool.send("stop\n");
  const auto stopped = Clock::now();
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());
  expectWholeRun(events, end);
  expectSteadyLevels(events);

  // The microphone alone: untagged texts that say what was said.
  const auto texts = named(events, "text");
  for (const auto& t : texts) EXPECT_FALSE(t.contains("source")) << t.dump();
  EXPECT_GE(overlap(wordsOf(texts), "he was not an ill disposed young man"), 4u);

  // "done" counts what was recorded: the file's 3 s, then silence, until the stop.
  const auto done = events.back();
  EXPECT_FALSE(done.contains("callHeard"));
  const double seconds = done["seconds"].get<double>();
  expectRecordedTime(seconds, std::chrono::duration<double>(stopped - ready).count());
  EXPECT_GE(seconds, named(events, "level").back()["seconds"].get<double>());

  const auto file = record_test::probe(out);
  ASSERT_TRUE(file.readable);
  EXPECT_EQ(file.codec, "aac");
  EXPECT_EQ(file.sampleRate, 16000);
  EXPECT_EQ(file.channels, 1);
  EXPECT_NEAR(file.bitRate, 24000, 6000);
  EXPECT_NEAR(file.duration, seconds, 0.1);
}

TEST(Record, CallFileIsMixedInAndTranscribedApart) {
  TempDir dir;
  const std::string out = dir / "call.m4a";
  ChildProcess tool(recordArgs(out, {"--input", kLong, "--call-input", kShort}), kEnv);
  auto events = tool.eventsUntil("ready");
  ASSERT_EQ(events.back(), (json{{"event", "ready"}, {"locale", "en_US"}, {"call", true}}));
  std::this_thread::sleep_for(4500ms);
  tool.send("stop\n");
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());
  expectWholeRun(events, end);
  expectSteadyLevels(events);

  std::vector<json> mic, call;
  for (const auto& t : named(events, "text")) {
    ASSERT_TRUE(t.contains("source")) << t.dump();
    (t["source"] == "mic" ? mic : call).push_back(t);
    EXPECT_TRUE(t["source"] == "mic" || t["source"] == "call") << t.dump();
  }
  EXPECT_GE(overlap(wordsOf(call), "he was not an ill disposed young man"), 4u);
  EXPECT_GE(overlap(wordsOf(mic), "and mister john dashwood had then leisure to consider how much"), 4u);
  EXPECT_EQ(events.back()["callHeard"], true);

  const auto file = record_test::probe(out);
  EXPECT_EQ(file.codec, "aac");
  EXPECT_NEAR(file.duration, events.back()["seconds"].get<double>(), 0.1);
}

TEST(Record, SilentCallIsNotHeard) {
  TempDir dir;
  const std::string silent = dir / "silent.wav";
  record_test::writeWav(silent, 48000, 2, 96000, [](uint32_t, uint16_t) { return 0.0; });
  ChildProcess tool(recordArgs(dir / "take.m4a", {"--input", kShort, "--call-input", silent}), kEnv);
  auto events = tool.eventsUntil("ready");
  ASSERT_EQ(events.back()["event"], "ready");
  std::this_thread::sleep_for(1500ms);
  tool.closeInput();  // the end of input stops too
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());
  expectWholeRun(events, end);
  EXPECT_EQ(events.back()["callHeard"], false);
  for (const auto& t : named(events, "text")) EXPECT_EQ(t["source"], "mic") << t.dump();
}

TEST(Record, PausedStretchesAreLeftOut) {
  TempDir dir;
  const std::string out = dir / "paused.m4a";
  ChildProcess tool(recordArgs(out, {"--input", kLong}), kEnv);
  auto events = tool.eventsUntil("ready");
  ASSERT_EQ(events.back()["event"], "ready");
  const auto ready = Clock::now();
  std::this_thread::sleep_for(1200ms);
  tool.send("pause\n");
  const auto paused = Clock::now();
  std::this_thread::sleep_for(1500ms);
  tool.send("resume\n");
  const auto resumed = Clock::now();
  std::this_thread::sleep_for(1200ms);
  tool.send("stop\n");
  const auto stopped = Clock::now();
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());
  expectWholeRun(events, end);
  expectSteadyLevels(events);  // no jump over the pause

  const double recorded = std::chrono::duration<double>((paused - ready) + (stopped - resumed)).count();
  const double seconds = events.back()["seconds"].get<double>();
  expectRecordedTime(seconds, recorded);
  EXPECT_NEAR(record_test::probe(out).duration, seconds, 0.1);
}

TEST(Record, TerminationAfterReadyEndsTheRecordingWell) {
  TempDir dir;
  const std::string out = dir / "term.m4a";
  ChildProcess tool(recordArgs(out, {"--input", kShort}), kEnv);
  auto events = tool.eventsUntil("ready");
  ASSERT_EQ(events.back()["event"], "ready");
  std::this_thread::sleep_for(1s);
  tool.signal(SIGTERM);
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());
  expectWholeRun(events, end);
  EXPECT_EQ(end.signal, 0);
  EXPECT_NEAR(record_test::probe(out).duration, events.back()["seconds"].get<double>(), 0.1);
}

TEST(Record, AKilledRecordingStillDecodes) {
  TempDir dir;
  const std::string out = dir / "killed.m4a";
  ChildProcess tool(recordArgs(out, {"--input", kLong}), kEnv);
  ASSERT_EQ(tool.eventsUntil("ready").back()["event"], "ready");
  std::this_thread::sleep_for(5s);
  tool.signal(SIGKILL);
  const auto end = tool.wait();
  EXPECT_EQ(end.signal, SIGKILL);
  const auto file = record_test::probe(out);
  ASSERT_TRUE(file.readable);
  EXPECT_EQ(file.codec, "aac");
  EXPECT_GE(record_test::decodedSeconds(out), 3.5);
}

}  // namespace
