#pragma once
// The two sinks every buffer of a recording passes through. The microphone sink does all the
// per-buffer work: pause and stop, mixing in the waiting call audio, writing, counting, feeding
// both listeners and the level meter. The call sink only queues call audio for it, and for the
// echo canceller's reference.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/audio.h"
#include "record/echo_filter.h"
#include "record/echo_reference.h"
#include "record/recording.h"
#include "sources/call_queue.h"
#include "speech/listener.h"

namespace record {

using Clock = std::chrono::steady_clock;

// The meter's reading of a buffer's channel 0: -60 dBFS and below give 0, 0 dBFS and above give 1,
// linear in decibels.
double levelOf(const platform::PCMBuffer& buffer);

// The one warning of a recording that the disk refused, given when the file has just said so.
void warnOfFileFailure(platform::SoundFileWriter& file);

// The most call audio, in seconds, that the stop writes after the microphone's last buffer.
constexpr double kMostCallTail = 0.5;

// At most one level event per this much wall-clock time.
constexpr auto kLevelInterval = std::chrono::milliseconds(80);

struct MicrophoneSink {
  std::shared_ptr<Recording> state;
  std::shared_ptr<sources::CallQueue> queue;       // only with call audio
  std::shared_ptr<speech::Listener> callListener;  // only with call audio
  std::shared_ptr<platform::SoundFileWriter> out;
  std::shared_ptr<speech::Listener> micListener;
  // Only with call audio, unless turned off: takes the call's echo out of the microphone before
  // it is mixed, written and heard.
  std::shared_ptr<EchoFilter> echo = nullptr;
  // The call samples the filter takes out, filled by the call sink; with the filter. None with a
  // call queue of one timeline: there the call samples it gives for a buffer are the reference.
  std::shared_ptr<EchoReference> reference = nullptr;
  // Read once per buffer, for the level interval; replaceable so the interval can be tested.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  void operator()(const platform::PCMBuffer& mic) const;
  // After the stop, so that nothing that came in is lost: the cleaned sound the echo filter still
  // holds goes to the file and the microphone listener; then, unless paused, the call samples no
  // microphone buffer took, when no more than kMostCallTail, are written after it, over silence,
  // and heard as every call buffer is.
  void finish() const;
};

struct CallSink {
  std::shared_ptr<Recording> state;
  std::shared_ptr<sources::CallQueue> queue;
  std::shared_ptr<EchoReference> reference = nullptr;  // with an echo filter
  // When a buffer arrived, for the echo reference.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  void operator()(const platform::PCMBuffer& call) const;
};

}  // namespace record
