#include "process/event_stream.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/utf8.h"
#include "process/globals.h"

namespace app {
namespace {

// Bytes that are not UTF-8 become U+FFFD, so that every event, an error's message above all, is written.
void appendString(const std::string& raw, std::string& out) {
  const std::string s = platform::validUtf8(raw);
  out += '"';
  for (const char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          static const char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

template <class Number>
void appendNumber(Number value, std::string& out) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

// Counts the bytes into `taken` as the parent takes them.
void writeAll(const char* data, size_t size, std::atomic<uint64_t>& taken) {
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nothing to be done about a pipe that won't take it
    }
    taken.fetch_add(uint64_t(written), std::memory_order_relaxed);
    data += written;
    size -= size_t(written);
  }
}

// Whether standard output would take a write now.
bool outputHasRoom() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT) != 0;
}

// Lines waiting beyond this mean the parent has stopped reading (the writer blocks on a full
// pipe): about 2.5 s of level lines alone.
constexpr size_t kBackedUp = 32;
// How long `fail` gives its line to get out while standard output takes nothing, before the
// process ends anyway: a parent that reads nothing waits this long. While the parent takes bytes,
// or there is room for them, the wait goes on, up to kLongestFailWait: a slow reader, or a machine
// short of memory that holds the writer back for seconds (2 s in all once lost a download's error
// line under the test suite run twice at once), still gets the line.
constexpr auto kFailWait = std::chrono::seconds(2);
constexpr auto kLongestFailWait = std::chrono::seconds(10);
// How often the wait looks whether the parent took anything.
constexpr auto kFailLook = std::chrono::milliseconds(50);

// The one thread that writes standard output, so that whoever emits never waits for the parent.
class Writer {
 public:
  // The line's number in the stream; 0 when it was dropped.
  uint64_t queue(std::string line, bool droppable) {
    std::lock_guard lock(mutex_);
    if (droppable && waiting_.size() >= kBackedUp) return 0;
    waiting_.push_back(std::move(line));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
    return ++queued_;
  }

  // Until the line numbered `number` is out; false when `deadline` came first.
  bool waitWritten(uint64_t number, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return writtenWake_.wait_until(lock, deadline, [&] { return written_ >= number; });
  }
  void waitWritten(uint64_t number) {
    std::unique_lock lock(mutex_);
    writtenWake_.wait(lock, [&] { return written_ >= number; });
  }
  uint64_t last() {
    std::lock_guard lock(mutex_);
    return queued_;
  }
  // Bytes the parent has taken so far.
  uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "pellix-events");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !waiting_.empty(); });
      std::string line = std::move(waiting_.front());
      waiting_.pop_front();
      lock.unlock();
      {
        std::lock_guard out(outLock());
        writeAll(line.data(), line.size(), taken_);
      }
      lock.lock();
      ++written_;
      writtenWake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, writtenWake_;
  std::deque<std::string> waiting_;  // each with its line feed
  uint64_t queued_ = 0, written_ = 0;
  std::atomic<uint64_t> taken_{0};
  std::thread thread_;
};

// Never destroyed: threads that outlive `main` may still emit, and the process ends with `_exit`.
Writer& writer() {
  static Writer* const instance = new Writer;
  return *instance;
}

uint64_t queueEvent(const Event& event) {
  std::string line;
  if (!serialise(event, line)) return 0;
  line += '\n';
  const auto name = event.find("event");
  const bool level = name != event.end() && name->second == EventValue(std::string("level"));
  return writer().queue(std::move(line), level);
}

}  // namespace

bool serialise(const Event& event, std::string& line) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : event) {
    if (!first) out += ',';
    first = false;
    appendString(key, out);
    out += ':';
    if (const auto* s = std::get_if<std::string>(&value)) {
      appendString(*s, out);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else if (const auto* d = std::get_if<double>(&value)) {
      if (!std::isfinite(*d)) return false;
      appendNumber(*d, out);
    } else {
      appendNumber(std::get<int64_t>(value), out);
    }
  }
  out += '}';
  line = std::move(out);
  return true;
}

void emit(const Event& event) { queueEvent(event); }

void flushEvents() { writer().waitWritten(writer().last()); }

void fail(const std::string& message) {
  if (const uint64_t line = queueEvent({{"event", std::string("error")}, {"message", message}})) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    auto lastTaken = start;
    uint64_t taken = writer().taken();
    while (!writer().waitWritten(line, std::min(Clock::now() + kFailLook, start + kLongestFailWait))) {
      const auto now = Clock::now();
      if (now >= start + kLongestFailWait) break;
      if (const uint64_t more = writer().taken(); more != taken || outputHasRoom()) {
        taken = more;
        lastTaken = now;
      } else if (now - lastTaken >= kFailWait) {
        break;
      }
    }
  }
  ::_exit(1);
}

double round2(double x) {
  if (!std::isfinite(x)) return 0;
  return std::round(x * 100.0) / 100.0;
}

}  // namespace app
