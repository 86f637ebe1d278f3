#include "sources/call_queue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "process/globals.h"

namespace sources {

CallQueue::CallQueue() : most(long(app::workRate() * 2)) {}

void CallQueue::add(const platform::PCMBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  if (data == nullptr) return;
  const uint32_t length = buffer.frameLength();
  std::lock_guard guard(lock);
  samples.insert(samples.end(), data, data + length);
  for (uint32_t i = 0; i < length; ++i) {
    const float magnitude = std::fabs(data[i]);
    if (loudest <= magnitude) loudest = magnitude;
  }
  const long count = long(samples.size());
  if (count > most) samples.erase(samples.begin(), samples.begin() + (count - most));
}

std::unique_ptr<platform::PCMBuffer> CallQueue::take(long n) {
  if (n <= 0 || n > long(UINT32_MAX)) return nullptr;
  // Made before locking: the lock only ever covers the copy.
  auto chunk = platform::PCMBuffer::make(app::workFormat(), uint32_t(n));
  if (!chunk || chunk->floatChannelData(0) == nullptr) return nullptr;
  chunk->setFrameLength(uint32_t(n));
  float* out = chunk->floatChannelData(0);
  long k = 0;
  {
    std::lock_guard guard(lock);
    k = std::min(long(samples.size()), n);
    std::copy_n(samples.begin(), k, out);
    samples.erase(samples.begin(), samples.begin() + k);
  }
  std::fill(out + k, out + n, 0.0f);
  return chunk;
}

std::unique_ptr<platform::PCMBuffer> CallQueue::takeAll() {
  long n = 0;
  {
    std::lock_guard guard(lock);
    n = long(samples.size());
  }
  return take(n);
}

void CallQueue::clear() {
  std::lock_guard guard(lock);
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
