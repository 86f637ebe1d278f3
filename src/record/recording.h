#pragma once
// The state that the threads of one recording share: the two flags the controls set, the frame
// count and the time of the last level event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace record {

class Recording {
  mutable std::mutex lock;
  bool _paused = false;
  bool _stopped = false;

 public:
  // Microphone frames recorded, paused stretches left out. Written only by the microphone sink;
  // atomic so the record mode's final read is never torn.
  std::atomic<int64_t> frames{0};
  // When the last level event went out; the microphone sink alone reads and writes it. The
  // distant past, so the first buffer always meters: compare as `lastLevel <= now - interval`,
  // which cannot overflow, never by subtracting from it.
  std::chrono::steady_clock::time_point lastLevel = std::chrono::steady_clock::time_point::min();

  // Each accessor is one short lock section; no caller holds the lock across anything else.
  bool paused() const {
    std::lock_guard guard(lock);
    return _paused;
  }
  void setPaused(bool value) {
    std::lock_guard guard(lock);
    _paused = value;
  }
  bool stopped() const {
    std::lock_guard guard(lock);
    return _stopped;
  }
  void setStopped(bool value) {
    std::lock_guard guard(lock);
    _stopped = value;
  }
};

}  // namespace record
