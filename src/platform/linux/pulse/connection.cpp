/*
 * Keeps one connection to the sound server on a threaded main loop and turns its callback-style
 * answers into calls that block. An attempt to connect sits in `pending_` until its state callback
 * finds it ready and `adopt` makes it `context_`, subscribes to server events and asks for the
 * defaults. Those land in `known_`, from where the listeners are told. A blocking query takes a
 * ready context, passes the callback a `Query` on its own stack, and sleeps in `waitFor` until
 * that callback signals. The loop's lock guards all of this state, and each wait lets go of it, so
 * members may have changed once a wait returns.
 */
#include "platform/linux/pulse/connection.h"

#include "platform/audio.h"

namespace platform::pulse {
namespace {

// Shared by a waiting call and its callback through `userdata`. `done` is kept apart from `value`
// because an answer can be complete and still hold nothing, as for a device that doesn't exist.
template <class Value>
struct Query {
  Connection* connection = nullptr;
  std::optional<Value> value;
  bool done = false;
};

// The library may leave a name null, and a std::string can't be built from null, so it becomes
// empty.
DeviceInfo deviceFrom(const pa_sink_info& info) {
  return {info.index, info.name ? info.name : "", info.sample_spec.rate, info.sample_spec.channels,
          info.monitor_source_name ? info.monitor_source_name : ""};
}

DeviceInfo deviceFrom(const pa_source_info& info) {
  return {info.index, info.name ? info.name : "", info.sample_spec.rate, info.sample_spec.channels, ""};
}

// Runs once per device with `eol` 0, then a last time with `eol` nonzero (negative on an error).
// Only that last call wakes the waiter, with `value` already filled in or left empty.
template <class Info>
void onDeviceInfo(pa_context*, const Info* info, int eol, void* userdata) {
  auto* query = static_cast<Query<DeviceInfo>*>(userdata);
  if (eol == 0 && info) query->value = deviceFrom(*info);
  if (eol != 0) {
    query->done = true;
    query->connection->signal();
  }
}

// Answers in a single call, with null info on failure. The server's info doesn't name the sink's
// monitor, so it stays empty here and `defaults` asks for it separately.
void onServerInfoQuery(pa_context*, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<Query<Defaults>*>(userdata);
  if (info) {
    query->value = Defaults{info->default_sink_name ? info->default_sink_name : "", "",
                            info->default_source_name ? info->default_source_name : ""};
  }
  query->done = true;
  query->connection->signal();
}

// The deadline of one `waitFor`. The flag is needed because a signal wakes the waiters without
// saying why.
struct Timer {
  Connection* connection = nullptr;
  bool fired = false;
};

void onTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* timer = static_cast<Timer*>(userdata);
  timer->fired = true;
  timer->connection->signal();
}

// Waits for an operation whose callback sets `done`; false (and `error`) when it didn't answer.
bool settle(Connection& connection, pa_context* context, pa_operation* raw, const bool& done, int& error) {
  if (!raw) {
    error = failure(pa_context_errno(context));
    return false;
  }
  OperationPtr operation(raw);
  // A connection that goes away cancels the operation without running its callback, so `done`
  // alone would leave this waiting for the whole time limit.
  connection.waitFor([&] { return done || pa_operation_get_state(operation.get()) != PA_OPERATION_RUNNING; });
  if (done) return true;
  error = pa_operation_get_state(operation.get()) == PA_OPERATION_RUNNING ? PA_ERR_TIMEOUT
                                                                          : failure(pa_context_errno(context));
  return false;
}

// A sink's or a source's info, asked for by `get` (by name or by index); none (and `error`) when
// the server didn't answer or has no such device.
template <class Info, class Key>
std::optional<DeviceInfo> device(Connection& connection,
                                 pa_operation* (*get)(pa_context*, Key, void (*)(pa_context*, const Info*, int, void*),
                                                      void*),
                                 Key key, int& error) {
  pa_context* ctx = connection.context(error);
  if (!ctx) return std::nullopt;
  Query<DeviceInfo> query{&connection, std::nullopt, false};
  if (!settle(connection, ctx, get(ctx, key, &onDeviceInfo<Info>, &query), query.done, error)) return std::nullopt;
  // An answer without a device ends here, including one where the server reported an error of its
  // own.
  if (!query.value) error = PA_ERR_NOENTITY;
  return query.value;
}

}  // namespace

// Zero and negative codes become PA_ERR_UNKNOWN, so a caller can negate the result and still have
// a nonzero status. Pass the positive code: an already negated one loses its meaning.
int failure(int code) { return code > 0 ? code : PA_ERR_UNKNOWN; }

Connection::Connection(std::string clientName) : clientName_(std::move(clientName)) {
  loop_.reset(pa_threaded_mainloop_new());
  if (!loop_) throw AudioError("The sound server's event loop couldn't be made.");
  pa_threaded_mainloop_set_name(loop_.get(), "pellix-pulse");
  if (pa_threaded_mainloop_start(loop_.get()) < 0) throw AudioError("The sound server's event loop couldn't start.");
}

Connection::~Connection() {
  {
    // The loop's thread holds this same lock while it runs callbacks, so none is halfway through
    // when the contexts go.
    Lock lock(*this);
    pending_.reset();
    context_.reset();  // cancels what is pending, so no callback runs after this
    listeners_.clear();
  }
  loop_.reset();  // stops the loop's thread; the lock must not be held here
}

pa_context* Connection::context(int& error) {
  if (ready()) return context_.get();
  // A failed attempt stays in `pending_` until somebody looks, so its state is tested too. One
  // still under way is joined, not restarted.
  if (!pending_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(pending_.get()))) {
    if (!startAttempt(error)) return nullptr;
  }
  pa_context* raw = pending_.get();
  // Another thread may replace the attempt during the wait, which can free `raw`. The pointers are
  // therefore compared before its state is read.
  const bool settled =
      waitFor([&] { return ready() || pending_.get() != raw || !PA_CONTEXT_IS_GOOD(pa_context_get_state(raw)); });
  if (ready()) return context_.get();
  if (pending_.get() != raw) {
    error = PA_ERR_UNKNOWN;  // another attempt took its place meanwhile
    return nullptr;
  }
  error = settled ? failure(pa_context_errno(raw)) : PA_ERR_TIMEOUT;
  // Dropped even when it only timed out, so that the next call starts afresh instead of waiting on
  // a hung attempt.
  pending_.reset();
  return nullptr;
}

pa_context* Connection::contextNow() {
  if (ready()) return context_.get();
  if (!pending_ || !PA_CONTEXT_IS_GOOD(pa_context_get_state(pending_.get()))) {
    int ignored = 0;
    startAttempt(ignored);
  }
  return nullptr;
}

bool Connection::startAttempt(int& error) {
  pending_.reset();
  ContextPtr fresh(pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), clientName_.c_str()));
  if (!fresh) {
    error = PA_ERR_INTERNAL;
    return false;
  }
  // `pa_context_connect` can already call this back, while `fresh` isn't in `pending_` yet;
  // `onContextState` then only signals.
  pa_context_set_state_callback(fresh.get(), &Connection::onContextState, this);
  if (pa_context_connect(fresh.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = failure(pa_context_errno(fresh.get()));
    return false;
  }
  pending_ = std::move(fresh);
  return true;
}

// A new server's defaults are learnt afresh; the listeners hear them when they come.
void Connection::adopt() {
  context_ = std::move(pending_);
  // With the sink's name emptied, even a new server with the same default sink counts as changed
  // in `onServerInfo`, and its monitor is asked for again.
  known_ = {};
  pa_context* raw = context_.get();
  pa_context_set_subscribe_callback(raw, &Connection::onSubscription, this);
  // None when the context has just failed, which its state callback reports.
  pa_operation* op = pa_context_subscribe(raw, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
  if (op) pa_operation_unref(op);
  // Asked after subscribing, so a change made in between still raises an event.
  refreshDefaults();
}

// Must not run on the loop's thread, which has to stay free to deliver what is waited for. Each
// signal wakes all the waiters, whoever it was meant for, so the condition is tested again after
// every wake.
bool Connection::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_.get());
  Timer timer{this, false};
  struct timeval when;
  pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(limit.count()) * PA_USEC_PER_MSEC);
  // Declared after `timer` and so destroyed before it: the event can't fire into a `Timer` that is
  // gone.
  TimeEventPtr deadline(api->time_new(api, &when, &onTimer, &timer), TimeEventDeleter{api});
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop_.get());
  // Tested once more, so an answer that arrives together with the deadline still counts.
  return done();
}

std::optional<Defaults> Connection::defaults(int& error) {
  pa_context* ctx = context(error);
  if (!ctx) return std::nullopt;
  Query<Defaults> query{this, std::nullopt, false};
  if (!settle(*this, ctx, pa_context_get_server_info(ctx, &onServerInfoQuery, &query), query.done, error))
    return std::nullopt;
  if (!query.value) {
    error = PA_ERR_UNKNOWN;
    return std::nullopt;
  }
  // The monitor is an extra: if this second query fails, the defaults are still given, with
  // `sinkMonitor` empty.
  if (!query.value->sink.empty()) {
    int ignored = 0;
    if (auto sinkInfo = sink(query.value->sink, ignored)) query.value->sinkMonitor = sinkInfo->monitor;
  }
  return query.value;
}

std::optional<DeviceInfo> Connection::sink(const std::string& name, int& error) {
  return device(*this, &pa_context_get_sink_info_by_name, name.c_str(), error);
}

std::optional<DeviceInfo> Connection::sink(uint32_t index, int& error) {
  return device(*this, &pa_context_get_sink_info_by_index, index, error);
}

std::optional<DeviceInfo> Connection::source(const std::string& name, int& error) {
  return device(*this, &pa_context_get_source_info_by_name, name.c_str(), error);
}

void Connection::tellListeners() {
  const auto listeners = listeners_;  // a listener may unfollow
  for (const auto& [key, listener] : listeners) listener(known_);
}

// Keys start at 1, which leaves 0 free to mean "not following", as `Capture` uses it. The listener
// isn't called with the present defaults, only at the next news.
int Connection::follow(Listener listener) {
  const int key = nextKey_++;
  listeners_.emplace(key, std::move(listener));
  return key;
}

void Connection::unfollow(int key) { listeners_.erase(key); }

void Connection::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  // Only the current attempt is adopted. The signal comes after it, so woken waiters already find
  // `ready()` true.
  if (context == self->pending_.get() && pa_context_get_state(context) == PA_CONTEXT_READY) self->adopt();
  self->signal();
}

void Connection::onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<Connection*>(self)->refreshDefaults();
}

// The defaults are learnt in two answers (the server's, then its default sink's monitor); the
// operations are let go of at once, and the context cancels them when it goes.
void Connection::refreshDefaults() {
  if (!context_) return;
  pa_operation* op = pa_context_get_server_info(context_.get(), &Connection::onServerInfo, this);
  if (op) pa_operation_unref(op);
}

// If the default sink goes from "a" to "b", the old monitor is cleared, b's is asked for, and
// `onDefaultSinkInfo` tells the listeners. If only the source changes and the monitor is known,
// they are told right here. A server event that changes neither name also gets this far, so
// listeners must cope with defaults they have already seen.
void Connection::onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  if (!info) return;
  const std::string sink = info->default_sink_name ? info->default_sink_name : "";
  const std::string source = info->default_source_name ? info->default_source_name : "";
  const bool sinkChanged = sink != self->known_.sink;
  self->known_.sink = sink;
  self->known_.source = source;
  if (sinkChanged) self->known_.sinkMonitor.clear();
  // A monitor still missing, from a query that failed or hasn't answered, is asked for again even
  // when the sink is the same.
  if (!sink.empty() && (sinkChanged || self->known_.sinkMonitor.empty())) {
    pa_operation* op = pa_context_get_sink_info_by_name(context, sink.c_str(), &Connection::onDefaultSinkInfo, self);
    if (op) {
      pa_operation_unref(op);
      return;  // the listeners hear of it once the monitor is known
    }
  }
  self->tellListeners();
}

void Connection::onDefaultSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* self = static_cast<Connection*>(userdata);
  // The default may have moved on while this answer was under way; one for a sink that is no
  // longer the default is ignored.
  if (eol == 0 && info && info->name && self->known_.sink == info->name && info->monitor_source_name) {
    self->known_.sinkMonitor = info->monitor_source_name;
    self->tellListeners();
  }
}

}  // namespace platform::pulse
