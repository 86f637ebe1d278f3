#pragma once
// A hand-over queue between threads: `push` never blocks and never drops while the channel is open;
// `pop` blocks until an element or the end. Elements pushed after `finish` or `abandon` are discarded.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

template <class T>
class Channel {
 public:
  // False when the channel was already finished and the element was discarded.
  bool push(T value) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  // Ends the channel after the elements already in it. With an error, `pop` rethrows it once they
  // have been taken. Only the first call counts.
  void finish(std::exception_ptr error = nullptr) {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      error_ = std::move(error);
    }
    ready_.notify_all();
  }

  // For a consumer that has stopped reading: drops what is queued and ends the channel, so that
  // nothing pushed later is kept either.
  void abandon() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
      dropped.swap(items_);
    }
    ready_.notify_all();
  }

  // The next element, or none once the channel is finished and empty (or its error, thrown).
  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || finished_; });
    if (!items_.empty()) {
      T value = std::move(items_.front());
      items_.pop_front();
      return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

  // Everything queued now, without waiting; `finished` tells whether the end has been reached.
  std::deque<T> drain(bool& finished) {
    std::lock_guard lock(mutex_);
    std::deque<T> out;
    out.swap(items_);
    finished = finished_;
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool finished_ = false;
  std::exception_ptr error_;
};

}  // namespace platform
