/*
 * Work goes through a channel to one thread, which runs it until the channel is finished.
 */
#include "platform/serial_queue.h"

#include <pthread.h>

#include <future>

namespace platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    // Linux keeps at most 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
    while (auto work = work_.pop()) (*work)();
  });
}

SerialQueue::~SerialQueue() {
  work_.finish();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::sync() {
  // Waiting here on the queue's own thread would never end: the marker runs only after the current
  // work returns.
  if (std::this_thread::get_id() == thread_.get_id()) return;
  std::promise<void> done;
  auto finished = done.get_future();
  if (!work_.push([&done] { done.set_value(); })) return;
  finished.wait();
}

}  // namespace platform
