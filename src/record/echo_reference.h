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
  explicit EchoReference(bool oneClock = false);

  // A call buffer as it arrived, at `at`.
  void add(const platform::PCMBuffer& call, Clock::time_point at);
  // The reference for a microphone buffer of n samples: the oldest call samples waiting, silence
  // where the call ran short. None for n == 0 or when no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> take(uint32_t n);
  // Drops what waits and starts both counts afresh (the recording paused).
  void clear();

 private:
  // When the call's sample 0 would have been captured, by each buffer: its arrival less its count.
  struct Arrival {
    Clock::time_point at;
    double start;  // seconds since `epoch_`
  };

  mutable std::mutex lock_;
  const double rate_;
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
  const uint64_t most_;
  const bool oneClock_;
};

}  // namespace record
