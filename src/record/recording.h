#pragma once
// The state that the threads of one recording share: the pause the controls set, the stop the
// record mode sets, the frame count and the time of the last level event.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace record {

class Recording {
  mutable std::mutex lock;
  // Shared by each sink for the whole of one buffer, taken whole by the stop: once
  // setStopped(true) returns, no sink is still writing the file or feeding a listener, which the
  // record mode then finishes and closes from another thread.
  mutable std::shared_mutex sinking;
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

  // Each accessor is one short lock section; no caller holds `lock` across anything else.
  bool paused() const {
    std::lock_guard guard(lock);
    return _paused;
  }
  void setPaused(bool value) {
    std::lock_guard guard(lock);
    _paused = value;
  }
  // Held by a sink around its work; it waits only while the stop is being set.
  std::shared_lock<std::shared_mutex> sinkTurn() const { return std::shared_lock(sinking); }
  bool stopped() const {
    std::lock_guard guard(lock);
    return _stopped;
  }
  // Waits for a sink that is in the middle of a buffer.
  void setStopped(bool value) {
    const std::unique_lock turn(sinking);
    std::lock_guard guard(lock);
    _stopped = value;
  }
};

}  // namespace record
