#pragma once
// The call's samples as the echo canceller's reference. The call queue pairs each microphone
// buffer with the oldest call samples waiting, and with silence where none wait: right for the
// mix, which keeps every call sample. But when the call's thread stalls, the microphone takes
// silence for the whole stall and then every later call sample a stall's length late against it:
// once that is more than the echo's own delay, the echo comes before its reference and no
// canceller finds it again. Here the call samples that arrive late, after the microphone took
// silence in their place, are left out, so the reference keeps its moment. Lateness is measured
// against the call's own timeline: the earliest, over the last seconds, that it delivered its
// samples for their count. A call whose clock runs fast is kept from falling behind the same way.
// Where the sound server says when each side's sound was heard, the two are paired by that instead:
// the reference for a microphone buffer is the call's sound heard `lead` seconds before the
// buffer's, whichever stream the server buffered more, and the pairing is kept there as the two
// clocks drift either way.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio.h"

namespace record {

class EchoReference {
 public:
  using Clock = std::chrono::steady_clock;

  // `oneClock`: the call and the microphone are both files, one timeline, whose samples pair by
  // their count; no clock drifts there, and samples waiting only show which thread ran ahead.
  explicit EchoReference(bool oneClock = false, double lead = 0);

  // A call buffer as it arrived, at `at`, or as heard until `at` (the buffer's heardUntil).
  void add(const platform::PCMBuffer& call, Clock::time_point at);
  // The reference for a microphone buffer of n samples: the oldest call samples waiting (or, where
  // both sides' buffers said when they were heard, those heard with it), silence where the call
  // ran short. None for n == 0 or when no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> take(uint32_t n, platform::HeardTime heardUntil = {});
  // Drops what waits and starts both counts afresh (the recording paused).
  void clear();

 private:
  // When the call's sample 0 would have been captured, by each buffer: its arrival less its count.
  struct Arrival {
    Clock::time_point at;
    double start;  // seconds since `epoch_`
  };

  // Brings the pairing by the time heard back within its slack, under the lock, for a microphone
  // buffer of n samples heard until `micHeard`.
  void pairByTime(uint32_t n, Clock::time_point micHeard);

  mutable std::mutex lock_;
  const double rate_, lead_;
  std::vector<float> samples_;  // oldest first
  uint64_t added_ = 0;          // call samples that ever arrived, since the last clear
  uint64_t owed_ = 0;           // silence the microphone took for call samples still to come
  Clock::time_point epoch_{};   // the first call buffer's arrival since the last clear
  // Since when the call has been late, and how late it was then.
  std::optional<Clock::time_point> lateSince_;
  double lateBehind_ = 0;
  // The fewest samples left waiting after a microphone buffer, over the microphone's last `judged_`.
  size_t fewestWaiting_ = SIZE_MAX;
  uint64_t judged_ = 0;
  std::deque<Arrival> earliest_;  // increasing starts: the front is the earliest in the window
  // When the newest call sample was heard, where its buffer said; how far the pairing by that was
  // off at most and least since it was last judged (in samples: more than none, call samples wait
  // that should have gone).
  platform::HeardTime callHeard_;
  std::optional<int64_t> pairedLeast_, pairedMost_;
  uint64_t pairingJudged_ = 0;  // microphone samples since the pairing was last judged
  bool paired_ = false;
  const uint64_t most_;
  const bool oneClock_;
};

}  // namespace record
