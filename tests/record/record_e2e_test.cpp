// The product binary recording real speech files standing in for the microphone and the call, with
// PocketSphinx transcribing both live.
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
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

// Samples that are not finite, in the microphone's file or the call's, are silence: no full-scale
// noise in the recording (the mix clamped each to full scale, and a resampler spread each over its
// neighbours: 64 % of a call's samples were at full scale), and the microphone's speech is heard.
TEST(Record, SamplesThatAreNotFiniteAreSilence) {
  for (const bool damagedMicrophone : {false, true}) {
    SCOPED_TRACE(damagedMicrophone ? "damaged microphone file" : "damaged call file");
    TempDir dir;
    const std::string out = dir / "take.m4a", damaged = dir / "damaged.wav";
    record_test::writeDamaged(damagedMicrophone ? kShort : kLong, damaged);
    ChildProcess tool(recordArgs(out, {"--input", damagedMicrophone ? damaged : kShort, "--call-input",
                                       damagedMicrophone ? kLong : damaged}),
                      kEnv);
    auto events = tool.eventsUntil("ready");
    ASSERT_EQ(events.back()["event"], "ready");
    std::this_thread::sleep_for(4500ms);
    tool.send("stop\n");
    const auto end = tool.wait();
    events.insert(events.end(), end.events.begin(), end.events.end());
    expectWholeRun(events, end);
    for (const auto& level : named(events, "level")) EXPECT_LT(level["value"].get<double>(), 0.99) << level.dump();

    const auto samples = record_test::decodedSamples(out);
    EXPECT_GT(samples.size(), 16000u * 4);
    EXPECT_LT(record_test::fullScaleShare(samples), 0.001);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); }));
    std::vector<json> mic;
    for (const auto& t : named(events, "text"))
      if (t["source"] == "mic") mic.push_back(t);
    EXPECT_GE(overlap(wordsOf(mic), "he was not an ill disposed young man"), 4u);
    EXPECT_EQ(events.back()["callHeard"], true);
  }
}

// Clicks of 5 ms (a burst of `frequency`) every 0.5 s from `first`, at 48 kHz for `seconds`.
void writeClicks(const std::string& path, double first, double amplitude, double frequency, double seconds) {
  constexpr uint32_t kRate = 48000, kClick = 240;
  record_test::writeWav(path, kRate, 1, uint32_t(seconds * kRate), [&](uint32_t frame, uint16_t) {
    const double t = double(frame) / kRate - first;
    if (t < 0) return 0.0;
    const auto at = uint32_t(std::fmod(t, 0.5) * kRate);
    if (at >= kClick) return 0.0;
    const double window = 0.5 - 0.5 * std::cos(2 * M_PI * at / kClick);
    return amplitude * window * std::sin(2 * M_PI * frequency * at / kRate);
  });
}

// Where the clicks of a recording of two click files are: each click's first sample above 0.1,
// the loud ones the microphone's, the soft ones the call's.
struct Clicks {
  std::vector<size_t> mic, call;
};
Clicks clicksOf(const std::vector<float>& samples) {
  Clicks clicks;
  for (size_t i = 0; i < samples.size();) {
    if (std::fabs(samples[i]) <= 0.1f) {
      ++i;
      continue;
    }
    float peak = 0;
    for (size_t j = i; j < std::min(samples.size(), i + 160); ++j) peak = std::max(peak, std::fabs(samples[j]));
    (peak > 0.55f ? clicks.mic : clicks.call).push_back(i);
    i += 800;  // 50 ms
  }
  return clicks;
}

// For each call click in [from, to) (in samples), how far it lies from where the microphone's
// click before it puts it: 0.25 s after it.
std::vector<long> callOffsets(const Clicks& clicks, size_t from, size_t to) {
  std::vector<long> offsets;
  for (const size_t c : clicks.call) {
    if (c < from || c >= to) continue;
    const auto m = std::upper_bound(clicks.mic.begin(), clicks.mic.end(), c);
    if (m == clicks.mic.begin()) continue;
    offsets.push_back(long(c) - long(*std::prev(m)) - 4000);
  }
  return offsets;
}

// Two files are one timeline: a storm of pauses and resumes, after the call file's thread has had
// time to run ahead of the microphone's (it does less with each slice), leaves every later call
// sample where it was against the microphone's, as before the storm, and none of the call lost.
// Before, each pause dropped the call samples waiting ahead of the microphone, and every later call
// sample came 0.1 s early or more, with and without the canceller (whose own lag of a frame or so
// is the offset before the storm).
class TwoFiles : public testing::TestWithParam<std::string> {};

TEST_P(TwoFiles, StayInStepThroughAStormOfPauses) {
  TempDir dir;
  const std::string out = dir / "storm.m4a", mic = dir / "mic.wav", call = dir / "call.wav";
  // Apart in pitch too, so that the canceller finds no echo of the call's in the microphone's.
  writeClicks(mic, 0.05, 0.8, 1000, 45);
  writeClicks(call, 0.30, 0.35, 2000, 45);
  auto env = kEnv;
  env["PELLIX_LISTEN_ECHO"] = GetParam();
  ChildProcess tool(recordArgs(out, {"--input", mic, "--call-input", call}), env);
  auto events = tool.eventsUntil("ready");
  ASSERT_EQ(events.back()["event"], "ready");
  std::this_thread::sleep_for(25s);
  for (int toggle = 0; toggle < 260; ++toggle) {
    tool.send(toggle % 2 == 0 ? "pause\n" : "resume\n");
    std::this_thread::sleep_for(31ms);
  }
  std::this_thread::sleep_for(5s);
  tool.send("stop\n");
  const auto end = tool.wait();
  events.insert(events.end(), end.events.begin(), end.events.end());
  expectWholeRun(events, end);

  const auto samples = record_test::decodedSamples(out);
  const size_t second = 16000;
  ASSERT_GT(samples.size(), 30 * second);
  const Clicks clicks = clicksOf(samples);
  // Before the storm: the offset that the path from file to file has.
  const auto before = callOffsets(clicks, 1 * second, 20 * second);
  ASSERT_GE(before.size(), 30u);
  const long usual = before[before.size() / 2];
  for (const long offset : before) ASSERT_NEAR(offset, usual, 16) << "before the storm";
  EXPECT_LE(std::abs(usual), 20 * 16) << "more than 20 ms apart without a control";
  // The last seconds, a while after the storm: every click in its place, none of the call's lost.
  const size_t from = samples.size() - 4 * second, to = samples.size() - second / 2;
  const auto after = callOffsets(clicks, from, to);
  const auto micAfter =
      std::count_if(clicks.mic.begin(), clicks.mic.end(), [&](size_t m) { return m >= from && m < to; });
  EXPECT_GE(long(after.size()), micAfter - 1);
  ASSERT_GE(after.size(), 5u);
  for (const long offset : after) EXPECT_NEAR(offset, usual, 16) << "after the storm, in samples at 16 kHz";
}

INSTANTIATE_TEST_SUITE_P(Canceller, TwoFiles, testing::Values("off", "on"));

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

// Ctrl-C's SIGINT and the SIGHUP of a terminal that went away stop it as SIGTERM does, whichever
// thread takes them: the engine's own, started as its library loads, don't block them.
TEST(Record, InterruptAndHangUpEndTheRecordingWell) {
  for (const int signal : {SIGINT, SIGHUP}) {
    TempDir dir;
    const std::string out = dir / "signalled.m4a";
    ChildProcess tool(recordArgs(out, {"--input", kShort}), kEnv);
    auto events = tool.eventsUntil("ready");
    ASSERT_EQ(events.back()["event"], "ready") << signal;
    std::this_thread::sleep_for(1s);
    tool.signal(signal);
    const auto end = tool.wait();
    events.insert(events.end(), end.events.begin(), end.events.end());
    EXPECT_EQ(end.signal, 0) << signal;
    expectWholeRun(events, end);
    EXPECT_NEAR(record_test::probe(out).duration, events.back()["seconds"].get<double>(), 0.1) << signal;
  }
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
