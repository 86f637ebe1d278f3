#pragma once
// Call samples waiting for the next microphone buffer, and the mixer that joins the two.
// Every buffer here is in the work format; only channel 0 is read or written.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio.h"

namespace sources {

class CallQueue {
 public:
  // `oneTimeline`: the call and the microphone are both files, whose samples pair by their place
  // in each, the microphone's n-th with the call's n-th, however the two threads run against each
  // other and whatever the pauses. Otherwise each has its own clock, and the microphone takes the
  // oldest call samples waiting.
  explicit CallQueue(bool oneTimeline = false);

  // Appends the buffer's samples, keeping only the newest `most`. A buffer without channel data
  // is ignored.
  void add(const platform::PCMBuffer& buffer);
  // Exactly n frames for the microphone's next n: the oldest queued samples (with one timeline,
  // those of the same stretch), zeros where the queue ran short. None for n <= 0 or when no buffer
  // can be had.
  std::unique_ptr<platform::PCMBuffer> take(long n);
  // The microphone's next n frames are left out of the recording (paused or stopped): so is the
  // call's sound of the same stretch. Without one timeline that is every queued sample: call audio
  // from before a pause is not carried over into the time after it.
  void leaveOut(long n);
  // Every queued sample (with one timeline, those after the microphone's last); none when there
  // are none or no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> takeAll();
  // Drops every queued sample; the peak stays.
  void clear();
  // The largest magnitude ever added (with one timeline, ever taken: what was left out with the
  // microphone was never heard).
  float peak() const;
  bool oneTimeline() const { return oneTimeline_; }

 private:
  // Drops the queued samples whose place is before `place` (with one timeline).
  void dropBefore(int64_t place);

  mutable std::mutex lock;
  std::vector<float> samples;  // oldest first
  float loudest = 0;
  const long most;  // two seconds at the work rate
  const bool oneTimeline_;
  // With one timeline: the call's place of samples.front() (of its next sample when none wait),
  // and the microphone's next place.
  int64_t front_ = 0, next_ = 0;
};

// The microphone buffer `a` with the call buffer `b` added to it, clamped to [-1, 1], in a's
// length (b's extra samples are ignored, a missing part of b counts as silence). A sum that is not
// a number becomes 1. None when no output buffer can be had: the caller then uses `a` itself.
std::unique_ptr<platform::PCMBuffer> mix(const platform::PCMBuffer& a, const platform::PCMBuffer& b);

}  // namespace sources
