#include "record/echo_reference.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "sound_files.h"
#include "sources/call_queue.h"

namespace {

using record_test::channel0;
using record_test::workBuffer;
using Clock = record::EchoReference::Clock;

constexpr double kRate = 16000;
constexpr uint32_t kPiece = 40;   // the call comes in pieces of 2.5 ms, as the tap delivers it
constexpr uint32_t kTake = 1280;  // the microphone in buffers of 80 ms

// How a call reaches the sink: piece k, heard by (k + 1) * 2.5 ms on the call's clock, arrives at
// the time given, or never.
struct Delivery {
  const char* name;
  std::function<std::optional<double>(double heard)> arrival;
  double settledAt;  // from here on the reference is back at its moment
  double speed = 1;  // of the call's clock against the microphone's
  double seconds = 4;
  double mostLate = 0.02;  // once settled, past two pieces
  // How long each side's sound waits in the sound server before it reaches the tool.
  double callLatency = 0, micLatency = 0;
};

// What each microphone buffer got, sample by sample: the moment of the call sample (in the
// microphone's samples from the call's start) or none for silence. Each sample's value is its
// moment + 1.
struct Heard {
  std::vector<std::vector<std::optional<int64_t>>> takes;
};

// With `timed`, each side's buffers say when they were heard, as a sound server's do.
template <typename Take>
Heard deliver(const Delivery& delivery, std::function<void(const platform::PCMBuffer&, Clock::time_point)> add,
              Take take, bool timed = false) {
  const Clock::time_point start = Clock::now();
  const auto at = [start](double s) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  struct Event {
    double time;
    int piece;  // -1: a microphone buffer
    double heard = 0;
  };
  std::vector<Event> events;
  double last = 0;                             // pieces come in order
  const double rate = kRate * delivery.speed;  // the call's samples per second of the microphone's
  for (int k = 0; k < int(delivery.seconds * rate / kPiece); ++k)
    if (const auto when = delivery.arrival((k + 1) * kPiece / rate)) {
      last = std::max(last, *when + delivery.callLatency);
      events.push_back({last, k, (k + 1) * kPiece / rate});
    }
  // Just after the call's piece that ends its stretch would arrive on time.
  for (int j = 0; j < int(delivery.seconds * kRate / kTake); ++j)
    events.push_back({(j + 1) * kTake / kRate + 0.0005 + delivery.micLatency, -1, (j + 1) * kTake / kRate});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });
  Heard result;
  for (const Event& e : events) {
    if (e.piece >= 0) {
      std::vector<float> samples(kPiece);
      for (uint32_t i = 0; i < kPiece; ++i)
        samples[i] = float(std::round(double(e.piece * kPiece + i) / delivery.speed) + 1);
      const auto piece = workBuffer(samples);
      if (timed) piece->setHeardUntil(at(e.heard));
      add(*piece, at(e.time));
      continue;
    }
    std::vector<std::optional<int64_t>> moments;
    for (const float v : channel0(*take(kTake, timed ? platform::HeardTime(at(e.heard)) : std::nullopt)))
      moments.push_back(v == 0 ? std::nullopt : std::optional(int64_t(v) - 1));
    result.takes.push_back(moments);
  }
  return result;
}

Heard throughReference(const Delivery& delivery, bool timed = false, double lead = 0) {
  record::EchoReference reference(false, lead);
  return deliver(
      delivery, [&](const platform::PCMBuffer& b, Clock::time_point t) { reference.add(b, t); },
      [&](uint32_t n, platform::HeardTime heard) { return reference.take(n, heard); }, timed);
}

Heard throughQueue(const Delivery& delivery) {
  sources::CallQueue queue;
  return deliver(
      delivery, [&](const platform::PCMBuffer& b, Clock::time_point) { queue.add(b); },
      [&](uint32_t n, platform::HeardTime) { return queue.take(long(n)); });
}

// How much older than its microphone sample the reference was, at most, in buffer j (samples);
// below zero where it was younger. With `sign` -1, how much younger at most.
int64_t lateness(const Heard& heard, size_t j, int sign = 1) {
  int64_t most = INT64_MIN;
  for (size_t p = 0; p < heard.takes[j].size(); ++p)
    if (const auto moment = heard.takes[j][p]) most = std::max(most, sign * (int64_t(j * kTake + p) - *moment));
  return most;
}

void PrintTo(const Delivery& delivery, std::ostream* os) { *os << delivery.name; }

class Deliveries : public ::testing::TestWithParam<Delivery> {};

// Whatever the call's thread does, the reference comes back to its moment: late by no more than
// the 20 ms a sample may be and some jitter, and never earlier than the microphone buffer that
// takes it could have been paired with (a reference too early only lengthens the echo's delay; one
// too late puts the echo before it). Before any trouble the pairing is exact, where both clocks
// agree.
TEST_P(Deliveries, KeepTheReferenceAtItsMoment) {
  const Delivery& delivery = GetParam();
  const Heard ours = throughReference(delivery);
  for (size_t j = 0; j < ours.takes.size(); ++j) {
    const double time = double(j + 1) * kTake / kRate;
    if (time < delivery.settledAt) {
      if (time < 1.0 && delivery.speed == 1) {
        EXPECT_LE(lateness(ours, j), 0) << "buffer " << j;
      }
      continue;
    }
    // Silence only where a slow call has no samples for the microphone's.
    const auto silent = std::count(ours.takes[j].begin(), ours.takes[j].end(), std::nullopt);
    EXPECT_LE(silent, delivery.speed < 1 ? int64_t(kTake * (1 - delivery.speed)) + kPiece : 0) << "buffer " << j;
    EXPECT_LE(lateness(ours, j), int64_t(delivery.mostLate * kRate) + 2 * kPiece) << "buffer " << j;
    EXPECT_LE(lateness(ours, j, -1), int64_t(kTake)) << "buffer " << j;
  }
}

const auto kOnTime = [](double heard) -> std::optional<double> { return heard; };

INSTANTIATE_TEST_SUITE_P(
    Call, Deliveries,
    ::testing::Values(
        Delivery{"OnTime", kOnTime, 0.0},
        // Up to 5 ms late, piece by piece.
        Delivery{"Jitter",
                 [](double heard) -> std::optional<double> { return heard + 0.005 * std::fmod(heard * 7919, 1); }, 0.1},
        // Nothing for 300 ms, then all of it at once.
        Delivery{"Stall300ms",
                 [](double heard) -> std::optional<double> {
                   return heard > 1.0 && heard <= 1.3 ? 1.3 + heard * 1e-6 : heard;
                 },
                 1.5},
        // Nothing for 600 ms, then caught up at three times the pace it is heard at.
        Delivery{"Stall600msCaughtUpSlowly",
                 [](double heard) -> std::optional<double> {
                   return heard > 1.0 ? std::max(heard, 1.6 + (heard - 1.0) / 3) : heard;
                 },
                 2.1},
        // The tap lost: what it heard meanwhile never comes, what it hears once back comes on time.
        Delivery{"Gap500ms",
                 [](double heard) -> std::optional<double> {
                   if (heard > 1.0 && heard <= 1.5) return std::nullopt;
                   return heard;
                 },
                 1.7},
        Delivery{"Gap2s",
                 [](double heard) -> std::optional<double> {
                   if (heard > 1.0 && heard <= 3.0) return std::nullopt;
                   return heard;
                 },
                 3.2},
        // A call clock 0.3 % fast (thirty times a real one's drift): 360 ms more call than
        // microphone over two minutes, which the call queue gives that late by their end. Kept
        // within 40 ms and what 20 s of the drift add.
        Delivery{"FastClock", kOnTime, 10.1, 1.003, 120, 0.1},
        // And 0.3 % slow: the microphone takes silence where the call has nothing yet.
        Delivery{"SlowClock", kOnTime, 0.1, 0.997, 120},
        // A USB microphone against the speakers' card, 100 ppm either way, over a quarter of an
        // hour of a call: 90 ms of drift, as much as a short echo's delay.
        Delivery{"FastClock100ppmLongCall", kOnTime, 10.1, 1.0001, 900, 0.05},
        Delivery{"SlowClock100ppmLongCall", kOnTime, 0.1, 0.9999, 900}),
    [](const auto& info) { return std::string(info.param.name); });

// Where each side says when its sound was heard, the reference for a microphone buffer is the
// call's sound heard the lead before it, whichever side the server buffered more: within the
// pairing's slack (20 ms older, 60 ms younger) and a piece, from the first buffer that finds enough of the call (the
// second: before the call's first sample there is only silence) and over a quarter of an hour of
// two clocks 100 ppm apart either way. Paired by arrival instead, each echo's lag moved with what
// each stream waited: a microphone buffered 300 ms more (a headset's) put a 250 ms echo 650 ms
// late with the live lookahead, beyond the canceller's 600 ms reach, and the drifting clocks moved
// the pairing by their whole drift.
constexpr double kLead = 0.08;

class TimedDeliveries : public ::testing::TestWithParam<Delivery> {};

TEST_P(TimedDeliveries, PairTheReferenceByWhenEachSideWasHeard) {
  const Delivery& delivery = GetParam();
  const Heard ours = throughReference(delivery, true, kLead);
  // Older than the lead by 20 ms at most, younger by 60: a piece more either way.
  const auto older = int64_t(0.02 * kRate) + 2 * int64_t(kPiece), younger = int64_t(0.06 * kRate) + 2 * int64_t(kPiece);
  const auto lead = int64_t(kLead * kRate);
  for (size_t j = 0; j < ours.takes.size(); ++j) {
    if (double(j + 1) * kTake / kRate < delivery.settledAt) continue;
    // Silence only where a slow call's pairing moves back.
    const auto silent = std::count(ours.takes[j].begin(), ours.takes[j].end(), std::nullopt);
    ASSERT_LE(silent, delivery.speed < 1 ? younger : 0) << "buffer " << j;
    ASSERT_LE(lateness(ours, j), lead + older) << "buffer " << j;
    ASSERT_GE(-lateness(ours, j, -1), lead - younger) << "buffer " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Call, TimedDeliveries,
                         ::testing::Values(Delivery{"CallBufferedMore", kOnTime, 0.25, 1, 4, 0, 0.06},
                                           Delivery{"MicrophoneBufferedMore", kOnTime, 0.25, 1, 4, 0, 0, 0.3},
                                           Delivery{"CallBufferedMoreAndJittery",
                                                    [](double heard) -> std::optional<double> {
                                                      return heard + 0.005 * std::fmod(heard * 7919, 1);
                                                    },
                                                    0.25, 1, 4, 0, 0.06},
                                           // The call's thread stalls; what the server said of its sound still holds.
                                           Delivery{"Stall300ms",
                                                    [](double heard) -> std::optional<double> {
                                                      return heard > 1.0 && heard <= 1.3 ? 1.3 + heard * 1e-6 : heard;
                                                    },
                                                    1.5, 1, 4, 0, 0.03},
                                           Delivery{"FastClock100ppmLongCall", kOnTime, 0.25, 1.0001, 900, 0, 0.04},
                                           Delivery{"SlowClock100ppmLongCall", kOnTime, 0.25, 0.9999, 900, 0, 0.04}),
                         [](const auto& info) { return std::string(info.param.name); });

// The queue the mix takes from keeps every call sample, so after the stall it gives each one a
// stall's length late, for good: more than a laptop's echo delay, so the canceller could find no
// echo. The reference is back at its moment within a buffer.
TEST(EchoReference, AStallLeavesTheMixesQueueLateButNotTheReference) {
  const Delivery stall{
      "Stall", [](double heard) -> std::optional<double> { return heard > 1.0 && heard <= 1.3 ? 1.3 : heard; }, 1.5};
  const Heard queue = throughQueue(stall), ours = throughReference(stall);
  const size_t last = queue.takes.size() - 1;
  EXPECT_GE(lateness(queue, last), int64_t(0.25 * kRate));
  EXPECT_LE(lateness(ours, last), int64_t(0.02 * kRate));
}

TEST(EchoReference, AFastCallClockLeavesTheMixesQueueLateButNotTheReference) {
  const Delivery fast{"FastClock", kOnTime, 10.1, 1.003, 120};
  const Heard queue = throughQueue(fast), ours = throughReference(fast);
  const size_t last = queue.takes.size() - 1;
  EXPECT_GE(lateness(queue, last), int64_t(0.35 * kRate));
  EXPECT_LE(lateness(ours, last), int64_t(0.1 * kRate));
}

// Two files are one timeline: the call file's thread, which does less with each slice than the
// microphone's, runs ever further ahead, and its samples wait ever longer, yet sample k is still
// the moment of the microphone's sample k. Trimmed as a fast clock's, the reference came early by
// what that thread had run ahead, and the canceller lost the echo it had found (the echo bench's
// far-end words in the "mic" text went from 4 to 12 of 98).
TEST(EchoReference, TwoFilesPairByTheirCount) {
  const Delivery ahead{"Ahead", [](double heard) -> std::optional<double> { return heard / 1.003; }, 0.0, 1, 40};
  record::EchoReference files(true), live;
  const Heard paired = deliver(
      ahead, [&](const platform::PCMBuffer& b, Clock::time_point t) { files.add(b, t); },
      [&](uint32_t n, platform::HeardTime) { return files.take(n); });
  for (size_t j = 0; j < paired.takes.size(); ++j) {
    ASSERT_EQ(std::count(paired.takes[j].begin(), paired.takes[j].end(), std::nullopt), 0) << "buffer " << j;
    ASSERT_EQ(lateness(paired, j), 0) << "buffer " << j;
    ASSERT_EQ(lateness(paired, j, -1), 0) << "buffer " << j;
  }
  const Heard trimmed = deliver(
      ahead, [&](const platform::PCMBuffer& b, Clock::time_point t) { live.add(b, t); },
      [&](uint32_t n, platform::HeardTime) { return live.take(n); });
  int64_t early = 0;
  for (size_t j = 0; j < trimmed.takes.size(); ++j) early = std::max(early, lateness(trimmed, j, -1));
  EXPECT_GT(early, int64_t(0.02 * kRate));  // what the same deliveries do to a live call's reference
}

TEST(EchoReference, AClearStartsThePairingAgain) {
  record::EchoReference reference;
  const Clock::time_point t = Clock::now();
  reference.add(*workBuffer(std::vector<float>(100, 0.5f)), t);
  EXPECT_EQ(channel0(*reference.take(60)), std::vector<float>(60, 0.5f));
  std::vector<float> shortOne(40, 0.5f);
  shortOne.resize(60, 0.0f);
  EXPECT_EQ(channel0(*reference.take(60)), shortOne);
  reference.clear();
  // Nothing waits and nothing is owed: a call that comes late after a pause isn't cut.
  EXPECT_EQ(channel0(*reference.take(30)), std::vector<float>(30, 0.0f));
  reference.add(*workBuffer(std::vector<float>(50, 0.25f)), t + std::chrono::seconds(3));
  EXPECT_EQ(channel0(*reference.take(50)), std::vector<float>(50, 0.25f));
  EXPECT_EQ(reference.take(0), nullptr);
}

}  // namespace
