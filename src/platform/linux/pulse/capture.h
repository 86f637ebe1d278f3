#pragma once
// A record stream on one source of the server: the read callback only copies the samples out and
// hands them on; the stream follows the server's default (as `target` picks it) when it changes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/linux/pulse/connection.h"

namespace platform::pulse {

class Capture {
 public:
  // Runs on the loop's thread with the lock held: it must only hand the samples over.
  using Deliver = std::function<void(std::vector<float>&& interleaved)>;
  // The source to follow for the given defaults; empty to stay where the stream is.
  using Target = std::function<std::string(const Defaults&)>;

  // Every call, and the destruction, with the connection's lock held.
  Capture(Connection& connection, std::string name, const AudioFormat& format, Target target, Deliver deliver);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Connects on `source` and waits until it records; 0, or a negative PA_ERR code.
  int start(const std::string& source);
  void stop();
  // The source recorded now; empty when not recording.
  std::string device() const;

 private:
  static void onState(pa_stream* stream, void* self);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  void follow(const Defaults& defaults);

  Connection& connection_;
  std::string name_;
  AudioFormat format_;
  Target target_;
  Deliver deliver_;
  StreamPtr stream_;
  int followKey_ = 0;
};

}  // namespace platform::pulse
