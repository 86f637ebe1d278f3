#pragma once
// A record stream on one source of the server: the read callback only copies the samples out and
// hands them on. The stream follows the server's default when it changes, and when the server or
// its source goes away, it tries again every half second until it records on the defaults of
// whatever server is back.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse/connection.h"

namespace platform::pulse {

// How often a lost stream tries again.
constexpr std::chrono::milliseconds kRetryInterval{500};

class Capture {
 public:
  // Runs on the loop's thread with the lock held: it must only hand the samples over, with when
  // the sound just after the last of them was heard (none while the server hasn't said).
  using Deliver = std::function<void(std::vector<float>&& interleaved, HeardTime heardUntil)>;
  // The source to record for the given defaults; empty while it isn't known. A capture without
  // one names no source: the server records its default and moves the stream itself.
  using Target = std::function<std::string(const Defaults&)>;
  // Runs on the loop's thread with the lock held, once each time recording stops without a call
  // to `stop` (the server or the source gone); it must only hand the news over.
  using Lost = std::function<void()>;

  // Every call, and the destruction, with the connection's lock held.
  Capture(Connection& connection, std::string name, const AudioFormat& format, Target target, Deliver deliver,
          Lost lost = {});
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Connects on `source` (none: the server's default) and waits until it records; 0, or a
  // negative PA_ERR code.
  int start(const std::string& source);
  // Hands over what is readable, then disconnects.
  void stop();
  // The source recorded now; empty when not recording.
  std::string device() const;

 private:
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval* when, void* self);
  // A stream connecting on `source`; null (and `error`) when it can't even start to.
  StreamPtr open(pa_context* context, const std::string& source, int& error);
  void follow(const Defaults& defaults);
  void lose();
  void retry();
  void retryLater();

  Connection& connection_;
  std::string name_;
  AudioFormat format_;
  Target target_;
  Deliver deliver_;
  Lost lost_;
  StreamPtr stream_;
  int followKey_ = 0;
  bool losing_ = false;  // lost, and not recording again yet
  TimeEventPtr retry_;
};

}  // namespace platform::pulse
