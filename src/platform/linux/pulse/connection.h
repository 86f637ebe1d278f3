#pragma once
// One connection to the sound server (PulseAudio, or PipeWire through its PulseAudio service): a
// threaded main loop and a context on it, queries that wait for their answer, and the server's
// default devices, followed as they change.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/pulse/pulse_handles.h"

namespace platform::pulse {

// The server's defaults: the sink things play to, its monitor, and the source recorded from.
struct Defaults {
  std::string sink;
  std::string sinkMonitor;
  std::string source;
};

struct DeviceInfo {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::string monitor;  // a sink's monitor source; empty for a source
};

// How long a call waits for the server before it gives up: a server that hangs must not hang us.
constexpr std::chrono::milliseconds kServerTimeout{5000};

// A PA_ERR code that is never 0, for a status that must say "failed".
int failure(int code);

class Connection {
 public:
  // Starts the main loop; the server is contacted only when a context is asked for.
  // Throws AudioError when the loop can't start.
  explicit Connection(std::string clientName);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The main loop's lock, for every call from a thread of ours. Not recursive for waits: hold one.
  class Lock {
   public:
    explicit Lock(Connection& connection) : loop_(connection.loop_.get()) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // The rest needs the lock held.

  // A ready context, connecting anew when there is none or the last one failed; null when the
  // server can't be reached, with `error` set to its PA_ERR code.
  pa_context* context(int& error);
  // The same without waiting, for callbacks: the ready context, or null after starting an attempt
  // to connect when none is under way. Its defaults reach the listeners once it is ready.
  pa_context* contextNow();
  // The defaults as last heard from the server (empty before the first answer).
  const Defaults& known() const { return known_; }
  pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(loop_.get()); }
  // Waits, the lock released meanwhile, until `done()` or the time is up; gives `done()`.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kServerTimeout);
  // Wakes the waiters; for callbacks, which run on the loop's thread with the lock held.
  void signal() { pa_threaded_mainloop_signal(loop_.get(), 0); }

  // Answers of the server; none on failure, with `error` set.
  std::optional<Defaults> defaults(int& error);
  std::optional<DeviceInfo> sink(const std::string& name, int& error);
  std::optional<DeviceInfo> sink(uint32_t index, int& error);
  std::optional<DeviceInfo> source(const std::string& name, int& error);

  // Calls `listener` on the loop's thread, lock held, each time the server's defaults change and
  // when a new connection has learnt them; it must only look and start operations, never wait.
  // Gives a key for `unfollow`.
  using Listener = std::function<void(const Defaults&)>;
  int follow(Listener listener);
  void unfollow(int key);

 private:
  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
  static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
  static void onDefaultSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* self);
  void refreshDefaults();
  void tellListeners();
  bool ready() const { return context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY; }
  // Starts connecting a fresh context into `pending_`; false (and `error`) when it can't start.
  bool startAttempt(int& error);
  void adopt();

  std::string clientName_;
  MainloopPtr loop_;
  ContextPtr context_;
  ContextPtr pending_;  // being connected; becomes `context_` when ready
  Defaults known_;      // as last reported by the server's change events
  std::map<int, Listener> listeners_;
  int nextKey_ = 1;
};

}  // namespace platform::pulse
