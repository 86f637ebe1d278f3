#pragma once
// Owners of libpulse's handles. A context or stream belongs to a running main loop: free it with
// the loop's lock held (or after the loop has stopped), and before the loop itself.

#include <pulse/pulseaudio.h>

#include <memory>

namespace platform::pulse {

struct MainloopDeleter {
  // Stops the loop's thread first; call without holding its lock.
  void operator()(pa_threaded_mainloop* loop) const { pa_threaded_mainloop_free(loop); }
};

struct ContextDeleter {
  void operator()(pa_context* context) const {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};

struct StreamDeleter {
  void operator()(pa_stream* stream) const {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};

// An operation whose callback points at its owner: letting go of it while it still runs cancels
// it, so the callback never sees a freed owner.
struct OperationDeleter {
  void operator()(pa_operation* operation) const {
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
};

struct ProplistDeleter {
  void operator()(pa_proplist* properties) const { pa_proplist_free(properties); }
};

struct TimeEventDeleter {
  pa_mainloop_api* api = nullptr;
  void operator()(pa_time_event* event) const { api->time_free(event); }
};

using MainloopPtr = std::unique_ptr<pa_threaded_mainloop, MainloopDeleter>;
using ContextPtr = std::unique_ptr<pa_context, ContextDeleter>;
using StreamPtr = std::unique_ptr<pa_stream, StreamDeleter>;
using OperationPtr = std::unique_ptr<pa_operation, OperationDeleter>;
using TimeEventPtr = std::unique_ptr<pa_time_event, TimeEventDeleter>;
using ProplistPtr = std::unique_ptr<pa_proplist, ProplistDeleter>;

}  // namespace platform::pulse
