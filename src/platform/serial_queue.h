#pragma once
// A serial queue: one named thread running submitted work in order, one piece at a time.

#include <functional>
#include <string>
#include <thread>

#include "platform/channel.h"

namespace platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs what was submitted, then ends the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> work) { work_.push(std::move(work)); }
  // Returns once everything submitted before it has run.
  void sync();

 private:
  std::string label_;
  Channel<std::function<void()>> work_;
  std::thread thread_;
};

}  // namespace platform
