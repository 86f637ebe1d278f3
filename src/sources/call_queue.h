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
  CallQueue();

  // Appends the buffer's samples, keeping only the newest `most`. A buffer without channel data
  // is ignored.
  void add(const platform::PCMBuffer& buffer);
  // Exactly n frames: the oldest queued samples, zeros where the queue ran short. None for n <= 0
  // or when no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> take(long n);
  // Every queued sample; none when the queue is empty or no buffer can be had.
  std::unique_ptr<platform::PCMBuffer> takeAll();
  // Drops every queued sample; the peak stays.
  void clear();
  // The largest magnitude ever added.
  float peak() const;

 private:
  mutable std::mutex lock;
  std::vector<float> samples;  // oldest first
  float loudest = 0;
  const long most;  // two seconds at the work rate
};

// The microphone buffer `a` with the call buffer `b` added to it, clamped to [-1, 1], in a's
// length (b's extra samples are ignored, a missing part of b counts as silence). A sum that is not
// a number becomes 1. None when no output buffer can be had: the caller then uses `a` itself.
std::unique_ptr<platform::PCMBuffer> mix(const platform::PCMBuffer& a, const platform::PCMBuffer& b);

}  // namespace sources
