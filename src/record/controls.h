#pragma once
// The controls of a running recording: one-word commands on standard input ("pause", "resume",
// "stop"; the end of input stops too) and SIGTERM, SIGINT and SIGHUP, each ending in a release of
// the stop signal that the record mode waits for.

#include <signal.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string_view>

#include "record/recording.h"

namespace record {

// Released once per stop request; the record mode acquires it once.
using StopSignal = std::counting_semaphore<>;

// The longest line, without its line end, that can be a command; longer ones are dropped unread.
inline constexpr std::size_t kLongestControlLine = 4096;

// A command line without the white space at its ends: tab and the Unicode space separators.
std::string_view trimmed(std::string_view line);

// Starts the control reader on `fd` (standard input in the tool). It reads lines until "stop" or the
// end of input, releases `stop` once and ends. Never joined: it may still be blocked in its read
// when the process exits.
void startControlReader(int fd, std::shared_ptr<Recording> state, std::shared_ptr<StopSignal> stop);

// The signals that stop a recording as "stop" does: SIGTERM, the SIGINT of Ctrl-C and the SIGHUP
// of a terminal that went away. The threads the mode starts block them, and the watch's own thread
// takes them: ThreadSanitizer holds a signal back from a thread waiting in a futex until its next
// intercepted call, which the mode's wait never makes. (Threads that libraries start as they load
// don't block them; the handler may run there, and only writes a byte.)
class SignalWatch {
 public:
  // Blocks the signals in the calling thread, and so in every thread it starts from here on, and
  // starts the watch's thread. Until `stopWith`, each ends the process as its default action does.
  // One the process started with ignored stays ignored: the parent meant it. Call once per
  // process, before the mode starts a thread.
  static std::shared_ptr<SignalWatch> start();

  // From now on each of them releases `stop`.
  void stopWith(std::shared_ptr<StopSignal> stop);

 private:
  sigset_t watched{};
  bool watching = false;  // false when each is ignored, or no pipe could be had
  std::mutex lock;
  std::shared_ptr<StopSignal> stop;
};

}  // namespace record
