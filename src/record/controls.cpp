#include "record/controls.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace record {
namespace {

// The length of the white space that starts at `i`, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const unsigned b0 = byte(i);
  if (b0 == ' ' || b0 == '\t') return 1;
  if (b0 == 0xC2 && byte(i + 1) == 0xA0) return 2;                         // U+00A0
  if (b0 == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned b2 = byte(i + 2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF) return 3;  // U+2000–U+200A, U+202F
  }
  if (b0 == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white space that ends the text, or 0.
size_t spaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (spaceAt(s, s.size() - n) == n) return n;
  return 0;
}

enum class Command { pause, resume, stop, none };

Command commandOf(std::string_view line) {
  const std::string_view word = trimmed(line);
  if (word == "pause") return Command::pause;
  if (word == "resume") return Command::resume;
  if (word == "stop") return Command::stop;
  return Command::none;
}

// Reads lines from a descriptor with read(2) alone (and poll(2) when it is non-blocking), so nothing
// but this thread ever waits on it. A line longer than kLongestControlLine is dropped as it streams
// in: each byte is looked at once and at most that much is held, however long the line or endless
// the input.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line end; false at the end of input.
  bool next(std::string& line) {
    for (;;) {
      if (start_ == end_ && !refill()) {
        // A last line without its line end, unless it was too long.
        const bool last = !pending_.empty() && !tooLong_;
        if (last) line.swap(pending_);
        pending_.clear();
        tooLong_ = false;
        return last;
      }
      const char* begin = chunk_ + start_;
      const auto* nl = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
      const size_t n = nl != nullptr ? size_t(nl - begin) : end_ - start_;
      if (!tooLong_ && pending_.size() + n > kLongestControlLine) {
        tooLong_ = true;
        pending_.clear();
      }
      if (!tooLong_) pending_.append(begin, n);
      start_ += n;
      if (nl == nullptr) continue;
      ++start_;
      const bool keep = !tooLong_;
      tooLong_ = false;
      if (!keep) continue;
      if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
      line.swap(pending_);
      pending_.clear();
      return true;
    }
  }

 private:
  // False at the end of input.
  bool refill() {
    if (ended_) return false;
    for (;;) {
      const ssize_t n = ::read(fd_, chunk_, sizeof chunk_);
      if (n < 0 && errno == EINTR) continue;
      // A parent may hand over a non-blocking descriptor: nothing to read yet is not the end.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitInput()) continue;
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      start_ = 0;
      end_ = size_t(n);
      return true;
    }
  }

  // Waits until the descriptor can be read again; false when it can't be waited on.
  bool awaitInput() const {
    pollfd watched{fd_, POLLIN, 0};
    for (;;) {
      if (::poll(&watched, 1, -1) >= 0) return true;
      if (errno != EINTR) return false;
    }
  }

  int fd_;
  char chunk_[4096];
  size_t start_ = 0, end_ = 0;
  std::string pending_;  // the line so far, while it is short enough to be a command
  bool tooLong_ = false;
  bool ended_ = false;
};

// The write end of the self-pipe that the signal handler writes to. A signal handler can reach
// nothing else, so this one value is process-wide; it is set before the handler is installed.
std::atomic<int> signalPipe{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onStopSignal(int) {
  const int saved = errno;
  const int fd = signalPipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    (void)!::write(fd, &byte, 1);  // non-blocking: a full pipe already holds a stop request
  }
  errno = saved;
}

// The signals a recording stops on, less those the process started with ignored.
sigset_t stopSignals() {
  sigset_t watched;
  sigemptyset(&watched);
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&watched, number);
  }
  return watched;
}

}  // namespace

std::string_view trimmed(std::string_view line) {
  while (const size_t n = spaceAt(line, 0)) line.remove_prefix(n);
  while (const size_t n = spaceBefore(line)) line.remove_suffix(n);
  return line;
}

void startControlReader(int fd, std::shared_ptr<Recording> state, std::shared_ptr<StopSignal> stop) {
  std::thread([fd, state = std::move(state), stop = std::move(stop)] {
    LineReader reader(fd);
    std::string line;
    while (reader.next(line)) {
      const Command command = commandOf(line);
      if (command == Command::stop) break;
      if (command == Command::pause) state->setPaused(true);
      if (command == Command::resume) state->setPaused(false);
    }
    stop->release();
  }).detach();
}

std::shared_ptr<SignalWatch> SignalWatch::start() {
  auto watch = std::make_shared<SignalWatch>();
  watch->watched = stopSignals();
  if (sigisemptyset(&watch->watched)) return watch;
  int ends[2];
  // Without a pipe each keeps its default action: the process still ends, only without "done".
  if (::pipe2(ends, O_CLOEXEC) != 0) return watch;
  ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
  signalPipe.store(ends[1], std::memory_order_relaxed);
  watch->watching = true;

  ::pthread_sigmask(SIG_BLOCK, &watch->watched, nullptr);
  std::thread([watch, readEnd = ends[0]] {
    // Until the handler is there, a signal this thread takes ends the process as usual.
    ::pthread_sigmask(SIG_UNBLOCK, &watch->watched, nullptr);
    // Waiting in poll(2), not in read(2): ThreadSanitizer runs a handler at once only in the calls
    // it counts as blocking, and holds it back for ever in a read that nothing else ends.
    pollfd readable{readEnd, POLLIN, 0};
    while (::poll(&readable, 1, -1) < 0 && errno == EINTR) {
    }
    char byte;
    ssize_t n;
    do n = ::read(readEnd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return;
    std::shared_ptr<StopSignal> taker;
    {
      std::lock_guard guard(watch->lock);
      taker = watch->stop;
    }
    // One stop request per recording: later signals do nothing.
    if (taker) taker->release();
  }).detach();
  return watch;
}

void SignalWatch::stopWith(std::shared_ptr<StopSignal> value) {
  {
    std::lock_guard guard(lock);
    stop = std::move(value);
  }
  if (!watching) return;
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int number : {SIGTERM, SIGINT, SIGHUP})
    if (sigismember(&watched, number)) ::sigaction(number, &action, nullptr);
}

}  // namespace record
