/*
 * Holds call audio in a locked queue until microphone buffers claim it. Samples enter through add
 * and leave through take, leaveOut or takeAll; mix then joins a taken chunk to the microphone's
 * buffer. With one timeline, front_ and next_ give both sides absolute places, so samples can't
 * leave the front without front_ advancing by as many. Without it, samples simply leave oldest
 * first.
 */
#include "sources/call_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "process/globals.h"

namespace sources {

CallQueue::CallQueue(bool oneTimeline) : most(long(app::workRate() * 2)), oneTimeline_(oneTimeline) {}

void CallQueue::add(const platform::PCMBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  if (data == nullptr) return;
  const uint32_t length = buffer.frameLength();
  std::lock_guard guard(lock);
  samples.insert(samples.end(), data, data + length);
  if (!oneTimeline_)
    for (uint32_t i = 0; i < length; ++i) {
      const float magnitude = std::fabs(data[i]);
      // A NaN compares false here, so it never becomes the peak.
      if (loudest <= magnitude) loudest = magnitude;
    }
  const long count = long(samples.size());
  if (count > most) {
    samples.erase(samples.begin(), samples.begin() + (count - most));
    // The samples left keep their places, so with one timeline take gives zeros for the dropped
    // stretch.
    front_ += count - most;
  }
}

// The caller holds the lock. A place behind front_ drops nothing; one past the queue's end empties
// it but leaves front_ short of it, so call samples that arrive late are still dropped by the next
// call.
void CallQueue::dropBefore(int64_t place) {
  const auto k = std::clamp<int64_t>(place - front_, 0, int64_t(samples.size()));
  samples.erase(samples.begin(), samples.begin() + long(k));
  front_ += k;
}

std::unique_ptr<platform::PCMBuffer> CallQueue::take(long n) {
  if (n <= 0 || n > long(UINT32_MAX)) return nullptr;
  // Made before locking: the lock only ever covers the copy.
  auto chunk = platform::PCMBuffer::make(app::workFormat(), uint32_t(n));
  if (!chunk || chunk->floatChannelData(0) == nullptr) return nullptr;
  chunk->setFrameLength(uint32_t(n));
  float* out = chunk->floatChannelData(0);
  std::fill(out, out + n, 0.0f);
  std::lock_guard guard(lock);
  // Where this stretch's call samples start in `out` (past those that never came or were dropped).
  int64_t at = 0;
  if (oneTimeline_) {
    dropBefore(next_);
    // With next_ 100, front_ 130 and n 50, this gives 30: 30 zeros, then at most 20 samples. A gap
    // of n or more takes nothing.
    at = std::min<int64_t>(std::max<int64_t>(front_ - next_, 0), n);
    next_ += n;
  }
  const long k = std::min(long(samples.size()), long(n - at));
  std::copy_n(samples.begin(), k, out + at);
  samples.erase(samples.begin(), samples.begin() + k);
  front_ += k;
  if (oneTimeline_)
    for (long i = 0; i < k; ++i) loudest = std::max(loudest, std::fabs(out[at + i]));
  return chunk;
}

void CallQueue::leaveOut(long n) {
  std::lock_guard guard(lock);
  if (!oneTimeline_) {
    samples.clear();
    return;
  }
  next_ += std::max(n, 0L);
  dropBefore(next_);
}

std::unique_ptr<platform::PCMBuffer> CallQueue::takeAll() {
  long n = 0;
  {
    std::lock_guard guard(lock);
    // Locked apart from take, which locks the same non-recursive mutex. A gap at the front counts:
    // next_ 100, front_ 120 and 30 samples give 50.
    n = oneTimeline_ ? long(front_ + int64_t(samples.size()) - next_) : long(samples.size());
  }
  return take(n);
}

void CallQueue::clear() {
  std::lock_guard guard(lock);
  front_ += int64_t(samples.size());
  samples.clear();
}

float CallQueue::peak() const {
  std::lock_guard guard(lock);
  return loudest;
}

std::unique_ptr<platform::PCMBuffer> mix(const platform::PCMBuffer& a, const platform::PCMBuffer& b) {
  auto out = platform::PCMBuffer::make(app::workFormat(), a.frameLength());
  if (!out) return nullptr;
  const float* mic = a.floatChannelData(0);
  const float* call = b.floatChannelData(0);
  float* mixed = out->floatChannelData(0);
  if (mic == nullptr || call == nullptr || mixed == nullptr) return nullptr;
  const uint32_t length = a.frameLength();
  out->setFrameLength(length);
  const uint32_t m = std::min(length, b.frameLength());
  // fmin/fmax take the number when the other operand is NaN, so a NaN sum clamps to 1.
  for (uint32_t i = 0; i < m; ++i) mixed[i] = std::fmax(-1.0f, std::fmin(mic[i] + call[i], 1.0f));
  for (uint32_t i = m; i < length; ++i) mixed[i] = std::fmax(-1.0f, std::fmin(mic[i], 1.0f));
  return out;
}

}  // namespace sources
