#include "record/sinks.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include "events.h"
#include "platform/fake/fake_speech.h"
#include "process/event_stream.h"
#include "sound_files.h"
#include "support/record_mode.h"

namespace {

using namespace std::chrono_literals;
using record_test::CapturedEvents;
using record_test::channel0;
using record_test::workBuffer;

// Keeps what is written; one chosen write fails as a full disk would.
class MemoryWriter : public platform::SoundFileWriter {
 public:
  void write(const platform::PCMBuffer& buffer) override {
    if (calls++ == failingWrite) throw platform::AudioError("The disk is full.");
    written.push_back(channel0(buffer));
  }
  void close() override {}
  // From the chosen write on, the disk refuses the file's sound; told once.
  std::optional<std::string> takeFailure() override {
    if (refusedFrom < 0 || calls <= refusedFrom || told) return std::nullopt;
    told = true;
    return "the disk is full";
  }

  std::vector<std::vector<float>> written;
  int failingWrite = -1;
  int refusedFrom = -1;
  bool told = false;
  int calls = 0;
};

std::vector<float> alternating(float amplitude, size_t n = 1600) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i % 2 ? -amplitude : amplitude;
  return v;
}

class Sinks : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::setUpRecordMode(); }

  // A microphone sink on a clock the test moves; with `call`, a queue and a call listener too.
  record::MicrophoneSink micSink(bool call) {
    record::MicrophoneSink sink{state, call ? queue : nullptr, call ? callListener() : nullptr, writer, micListener()};
    sink.now = [this] { return clock; };
    return sink;
  }
  std::shared_ptr<speech::Listener> micListener() {
    if (!mic) mic = speech::Listener::make("mic");
    return mic;
  }
  std::shared_ptr<speech::Listener> callListener() {
    if (!call) call = speech::Listener::make("call");
    return call;
  }

  // Both listeners analysing what the sink gives them, as in a recording.
  void startListeners() {
    micListener()->prepare();
    callListener()->prepare();
    mic->start();
    call->start();
  }
  // The final texts, as "source text", sorted: the two listeners run apart.
  static std::vector<std::string> finals(const CapturedEvents& events) {
    std::vector<std::string> heard;
    for (const auto& e : events.named("text"))
      if (e["final"].get<bool>()) heard.push_back(e["source"].get<std::string>() + " " + e["text"].get<std::string>());
    std::sort(heard.begin(), heard.end());
    return heard;
  }

  std::shared_ptr<record::Recording> state = std::make_shared<record::Recording>();
  std::shared_ptr<sources::CallQueue> queue = std::make_shared<sources::CallQueue>();
  std::shared_ptr<MemoryWriter> writer = std::make_shared<MemoryWriter>();
  std::shared_ptr<speech::Listener> mic, call;
  record::Clock::time_point clock = record::Clock::now();
};

TEST_F(Sinks, MeterReadsLoudnessInDecibels) {
  std::vector<float> sine(1600);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = float(std::sin(2 * std::numbers::pi * 440 * double(i) / 16000));
  struct Case {
    const char* name;
    std::vector<float> samples;
    double value;
  };
  const std::vector<Case> cases{
      {"silence", std::vector<float>(1600, 0.0f), 0},
      {"full scale square", alternating(1), 1},
      {"full scale sine", sine, 0.95},
      {"half scale", alternating(0.5f), 0.9},
      {"-40 dB", alternating(0.01f), 0.33},
      {"-60 dB", alternating(0.001f), 0},
      {"above full scale", alternating(4), 1},
      {"no frames", {}, 0},
  };
  for (const auto& c : cases) {
    state = std::make_shared<record::Recording>();
    CapturedEvents events;
    micSink(false)(*workBuffer(c.samples));
    const auto levels = events.named("level");
    ASSERT_EQ(levels.size(), 1u) << c.name;
    EXPECT_EQ(levels[0]["value"].get<double>(), c.value) << c.name;
    EXPECT_EQ(levels[0]["seconds"].get<double>(), app::round2(double(c.samples.size()) / 16000)) << c.name;
  }
}

TEST_F(Sinks, AtMostOneLevelPerEightyMilliseconds) {
  for (const auto spacing : {50ms, 100ms}) {
    state = std::make_shared<record::Recording>();
    const auto sink = micSink(false);
    CapturedEvents events;
    for (int i = 0; i < 10; ++i) {
      sink(*workBuffer(alternating(0.5f)));
      clock += spacing;
    }
    std::vector<double> seconds;
    for (const auto& e : events.named("level")) seconds.push_back(e["seconds"].get<double>());
    if (spacing == 50ms) {
      EXPECT_EQ(seconds, (std::vector<double>{0.1, 0.3, 0.5, 0.7, 0.9}));
    } else {
      EXPECT_EQ(seconds, (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1}));
    }
    EXPECT_EQ(state->frames.load(), 16000);
    EXPECT_EQ(writer->written.size(), 10u);
    writer->written.clear();
  }
}

TEST_F(Sinks, PauseLeavesTheStretchOut) {
  const auto sink = micSink(true);
  const record::CallSink callSink{state, queue};
  CapturedEvents events;
  const auto feed = [&](int buffers, float call) {
    for (int i = 0; i < buffers; ++i) {
      callSink(*workBuffer(std::vector<float>(1600, call)));
      sink(*workBuffer(alternating(0.5f)));
      clock += 100ms;
    }
  };
  feed(3, 0.25f);
  callSink(*workBuffer(std::vector<float>(800, 0.375f)));  // still waiting when the pause comes
  state->setPaused(true);
  feed(4, 0.95f);
  EXPECT_EQ(state->frames.load(), 3 * 1600);
  EXPECT_EQ(writer->written.size(), 3u);
  EXPECT_EQ(events.named("level").size(), 3u);
  EXPECT_FLOAT_EQ(queue->peak(), 0.375f);  // no call sample was queued while paused

  state->setPaused(false);
  feed(1, 0.25f);
  const auto levels = events.named("level");
  ASSERT_EQ(levels.size(), 4u);
  EXPECT_EQ(levels.back()["seconds"].get<double>(), 0.4);
  // The call audio from before the pause was dropped: the mix holds the buffer queued after it.
  ASSERT_EQ(writer->written.size(), 4u);
  EXPECT_FLOAT_EQ(writer->written.back()[0], 0.75f);
  EXPECT_FLOAT_EQ(writer->written.back()[1], -0.25f);
}

TEST_F(Sinks, StoppedDropsEverything) {
  const auto sink = micSink(true);
  const record::CallSink callSink{state, queue};
  callSink(*workBuffer(std::vector<float>(100, 0.5f)));
  state->setStopped(true);
  CapturedEvents events;
  callSink(*workBuffer(std::vector<float>(100, 0.9f)));
  sink(*workBuffer(alternating(0.5f)));
  EXPECT_TRUE(events.all().empty());
  EXPECT_TRUE(writer->written.empty());
  EXPECT_EQ(state->frames.load(), 0);
  EXPECT_FLOAT_EQ(queue->peak(), 0.5f);
  EXPECT_EQ(channel0(*queue->take(1))[0], 0.0f);  // cleared
}

// The record mode closes the file right after the stop, on another thread than a feeder's sink:
// the stop waits for a buffer being written, and nothing is written after it.
TEST_F(Sinks, TheStopWaitsForTheBufferBeingWritten) {
  class SlowWriter : public platform::SoundFileWriter {
   public:
    void write(const platform::PCMBuffer&) override {
      entered.release();
      leave.acquire();
      ++writes;
    }
    void close() override {}
    std::binary_semaphore entered{0}, leave{0};
    std::atomic<int> writes{0};
  };
  const auto slow = std::make_shared<SlowWriter>();
  const record::MicrophoneSink sink{state, nullptr, nullptr, slow, micListener()};
  CapturedEvents events;
  std::thread feeder([&] { sink(*workBuffer(alternating(0.5f))); });
  slow->entered.acquire();
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    state->setStopped(true);
    stopped = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(stopped.load()) << "the stop went ahead of a buffer being written";
  slow->leave.release();
  feeder.join();
  stopper.join();
  EXPECT_TRUE(stopped.load());
  sink(*workBuffer(alternating(0.5f)));
  EXPECT_EQ(slow->writes.load(), 1);
  EXPECT_EQ(state->frames.load(), 1600);
}

TEST_F(Sinks, AFailedWriteLeavesTheRunGoing) {
  writer->failingWrite = 1;
  const auto sink = micSink(false);
  CapturedEvents events;
  for (int i = 0; i < 4; ++i) {
    sink(*workBuffer(alternating(0.5f)));
    clock += 100ms;
  }
  EXPECT_EQ(writer->calls, 4);
  EXPECT_EQ(writer->written.size(), 3u);
  EXPECT_EQ(state->frames.load(), 4 * 1600);
  EXPECT_EQ(events.named("level").size(), 4u);
  EXPECT_TRUE(events.named("error").empty());
}

// The disk refusing the file is told once; the run goes on as before.
TEST_F(Sinks, AFileTheDiskRefusesIsWarnedOfOnce) {
  writer->refusedFrom = 1;
  const auto sink = micSink(false);
  CapturedEvents events;
  for (int i = 0; i < 4; ++i) {
    sink(*workBuffer(alternating(0.5f)));
    clock += 100ms;
  }
  const auto warnings = events.named("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["message"],
            "The recording can't be written: the disk is full. Listening goes on; up to a minute of sound waits until "
            "there is room, and any more is left out of the file.");
  EXPECT_EQ(state->frames.load(), 4 * 1600);
  EXPECT_EQ(events.named("level").size(), 4u);
  EXPECT_TRUE(events.named("error").empty());
}

TEST_F(Sinks, CallAudioIsMixedMeteredAndHeardApart) {
  const auto sink = micSink(true);
  const record::CallSink callSink{state, queue};
  CapturedEvents events;
  startListeners();
  // 1.1 s of microphone; 0.75 s of call in 1000-sample pieces, so the queue runs dry on the way.
  for (int i = 0; i < 12; ++i) callSink(*workBuffer(std::vector<float>(1000, 0.25f)));
  for (int i = 0; i < 11; ++i) {
    sink(*workBuffer(std::vector<float>(1600, 0.5f)));
    clock += 100ms;
  }
  const auto levels = events.named("level");
  ASSERT_EQ(levels.size(), 11u);
  EXPECT_EQ(levels[0]["value"].get<double>(), app::round2((20 * std::log10(0.75) + 60) / 60));
  EXPECT_EQ(levels[10]["value"].get<double>(), app::round2((20 * std::log10(0.5) + 60) / 60));
  ASSERT_EQ(writer->written.size(), 11u);
  EXPECT_EQ(writer->written[0], std::vector<float>(1600, 0.75f));
  std::vector<float> half(800, 0.75f);
  half.resize(1600, 0.5f);
  EXPECT_EQ(writer->written[7], half);
  EXPECT_EQ(writer->written[10], std::vector<float>(1600, 0.5f));

  mic->finish();
  call->finish();
  // Each listener heard 1.1 s: the microphone alone, and the call with its padding.
  EXPECT_EQ(finals(events), (std::vector<std::string>{"call heard 100", "mic heard 100"}));
}

// At the stop, the call samples no microphone buffer took are kept: written after the last buffer
// over silence, counted, and heard by both listeners as any buffer is. Not while paused, nor when
// there is more of it than follows the last buffer (a microphone lost before the stop).
TEST_F(Sinks, TheStopKeepsTheCallSamplesNoMicrophoneBufferTook) {
  struct Case {
    const char* name;
    bool paused;
    int ahead;  // call samples queued past the microphone's
    bool kept;
  };
  for (const Case c : {Case{"running", false, 3200, true}, Case{"paused", true, 3200, false},
                       Case{"microphone lost", false, 24000, false}}) {
    state = std::make_shared<record::Recording>();
    writer = std::make_shared<MemoryWriter>();
    queue->clear();
    mic.reset();
    call.reset();
    const auto sink = micSink(true);
    const record::CallSink callSink{state, queue};
    CapturedEvents events;
    startListeners();
    // 0.9 s of microphone; the call ahead of it at the end.
    for (int i = 0; i < 9; ++i) {
      callSink(*workBuffer(std::vector<float>(size_t(1600 + (i == 8 ? c.ahead : 0)), 0.25f)));
      sink(*workBuffer(std::vector<float>(1600, 0.5f)));
    }
    state->setPaused(c.paused);
    state->setStopped(true);
    sink.finish();
    mic->finish();
    call->finish();

    const auto heard = finals(events);
    if (c.kept) {
      ASSERT_EQ(writer->written.size(), 10u) << c.name;
      EXPECT_EQ(writer->written[9], std::vector<float>(size_t(c.ahead), 0.25f)) << c.name;
      EXPECT_EQ(state->frames.load(), 9 * 1600 + c.ahead) << c.name;
      // 1.1 s each: the second of results comes only with the tail.
      EXPECT_EQ(heard, (std::vector<std::string>{"call heard 100", "mic heard 100"})) << c.name;
    } else {
      EXPECT_EQ(writer->written.size(), 9u) << c.name;
      EXPECT_EQ(state->frames.load(), 9 * 1600) << c.name;
      EXPECT_TRUE(heard.empty()) << c.name;
    }
  }
}

TEST_F(Sinks, AnEmptyMicrophoneBufferTakesNothing) {
  const auto sink = micSink(true);
  const record::CallSink callSink{state, queue};
  callSink(*workBuffer({0.5f, 0.5f}));
  CapturedEvents events;
  sink(*workBuffer({}));
  EXPECT_EQ(state->frames.load(), 0);
  ASSERT_EQ(events.named("level").size(), 1u);
  EXPECT_EQ(events.named("level")[0]["value"].get<double>(), 0);
  EXPECT_EQ(channel0(*queue->take(2)), (std::vector<float>{0.5f, 0.5f}));
}

// Takes the reference out of the microphone as a perfect canceller would.
class SubtractingCanceller : public platform::EchoCanceller {
 public:
  uint32_t frameLength() const override { return 160; }
  void process(const float* reference, float* capture) override {
    for (uint32_t i = 0; i < 160; ++i) capture[i] -= reference[i];
  }
};

// The canceller is the step before the mix: the file gets the cleaned microphone with the call,
// the microphone listener the cleaned microphone alone, the meter the mix; the stop drains it.
TEST_F(Sinks, TheEchoIsTakenOutBeforeTheMix) {
  auto sink = micSink(true);
  sink.echo = std::make_shared<record::EchoFilter>(std::make_unique<SubtractingCanceller>());
  sink.reference = std::make_shared<record::EchoReference>();
  const record::CallSink callSink{state, queue, sink.reference, [this] { return clock; }};
  CapturedEvents events;
  for (int i = 0; i < 3; ++i) {
    callSink(*workBuffer(std::vector<float>(1000, 0.25f)));
    sink(*workBuffer(std::vector<float>(1000, 0.75f)));  // the user at 0.5 and the call's echo
    clock += 100ms;
  }
  std::vector<float> first(160, 0.25f);  // the frame of lag, then the user, each with the call
  first.resize(1000, 0.75f);
  ASSERT_EQ(writer->written.size(), 3u);
  EXPECT_EQ(writer->written[0], first);
  EXPECT_EQ(writer->written[2], std::vector<float>(1000, 0.75f));
  EXPECT_EQ(events.named("level")[2]["value"].get<double>(), app::round2((20 * std::log10(0.75) + 60) / 60));
  EXPECT_EQ(state->frames.load(), 3000);

  state->setStopped(true);
  sink.finish();
  ASSERT_EQ(writer->written.size(), 4u);
  EXPECT_EQ(writer->written[3], std::vector<float>(160, 0.5f));
  EXPECT_EQ(state->frames.load(), 3160);  // what the file holds, so `done` says its length
}

// The call's thread stalls for 300 ms, then all it held comes at once. The file keeps every call
// sample, as late as the queue gives them; the canceller's reference comes back to its moment, so
// the echo is taken out again from the next buffer on.
TEST_F(Sinks, AfterTheCallStallsTheEchoIsTakenOutAgain) {
  auto sink = micSink(true);
  sink.echo = std::make_shared<record::EchoFilter>(std::make_unique<SubtractingCanceller>());
  sink.reference = std::make_shared<record::EchoReference>();
  const record::CallSink callSink{state, queue, sink.reference, [this] { return clock; }};
  const auto callOf = [](int k) { return std::vector<float>(1600, 0.01f * float(k + 1)); };
  std::vector<float> heard;
  for (int k = 0; k < 10; ++k) {
    if (k == 6)
      for (int late = 3; late < 6; ++late) callSink(*workBuffer(callOf(late)));
    if (k < 3 || k >= 6) callSink(*workBuffer(callOf(k)));
    std::vector<float> mic = callOf(k);  // the echo, at once, under the user at 0.5
    for (float& x : mic) x += 0.5f;
    sink(*workBuffer(mic));
    clock += 100ms;
  }
  // Each buffer written is the user alone (past the filter's 160 samples of lag) with the call the
  // queue gives: three buffers late after the stall. Cancelled against the queue's call, the echo
  // would be there as well.
  const auto& file = writer->written;
  ASSERT_EQ(file.size(), 10u);
  for (int k : {1, 2, 6, 7, 8, 9}) {
    const int mixed = k >= 6 ? k - 3 : k;
    EXPECT_FLOAT_EQ(file[size_t(k)][800], 0.5f + callOf(mixed)[0]) << "buffer " << k;
  }
}

// Two files: the call file's thread delivers half a slice and more ahead of the microphone's, and
// a storm of pauses and resumes lands between the two threads' deliveries in every order. Each
// buffer written holds the call's sound of the microphone's own stretch (the microphone here is
// silent, so the mix is the call alone), heard by the call listener too, and with the canceller
// that same sound is its reference.
TEST_F(Sinks, TwoFilesStayOneTimelineThroughPauses) {
  queue = std::make_shared<sources::CallQueue>(true);
  const auto placeValue = [](int64_t p) { return float(p + 1) / 1048576.0f; };
  auto sink = micSink(true);
  sink.echo = std::make_shared<record::EchoFilter>(std::make_unique<SubtractingCanceller>());
  const record::CallSink callSink{state, queue};
  CapturedEvents events;
  constexpr int64_t kSlice = 1600, kLead = 2400;
  int64_t called = 0;
  std::vector<int64_t> recorded;  // the microphone's slices that were written
  for (int64_t k = 0; k < 60; ++k) {
    // Pause or resume before the call's slice, between it and the microphone's, or not at all.
    const int64_t turn = k % 5;
    if (turn == 1) state->setPaused(!state->paused());
    std::vector<float> callSlice;
    for (const int64_t end = (k + 1) * kSlice + kLead; called < end; ++called) callSlice.push_back(placeValue(called));
    callSink(*workBuffer(callSlice));
    if (turn == 3) state->setPaused(!state->paused());
    if (!state->paused()) recorded.push_back(k);
    // The microphone hears the call's echo of its stretch: the canceller takes it out.
    std::vector<float> micSlice;
    for (int64_t i = 0; i < kSlice; ++i) micSlice.push_back(placeValue(k * kSlice + i));
    sink(*workBuffer(micSlice));
    clock += 100ms;
  }
  ASSERT_EQ(writer->written.size(), recorded.size());
  ASSERT_GT(recorded.size(), 20u);
  for (size_t j = 0; j < recorded.size(); ++j) {
    const auto& buffer = writer->written[j];
    ASSERT_EQ(buffer.size(), size_t(kSlice));
    // The microphone comes out clean (its frame of lag is clean too): the call alone is left.
    for (int64_t i = 0; i < kSlice; ++i)
      ASSERT_EQ(buffer[size_t(i)], placeValue(recorded[j] * kSlice + i)) << "slice " << recorded[j] << ", sample " << i;
  }
}

}  // namespace
