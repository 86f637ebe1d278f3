#include "platform/linux/pulse/capture.h"

#include <chrono>
#include <cmath>

namespace platform::pulse {
namespace {

// Small fragments keep the delay from sound to text short; the delivery side groups them.
constexpr double kFragmentSeconds = 0.02;

}  // namespace

Capture::Capture(Connection& connection, std::string name, const AudioFormat& format, Target target, Deliver deliver,
                 Lost lost)
    : connection_(connection),
      name_(std::move(name)),
      format_(format),
      target_(std::move(target)),
      deliver_(std::move(deliver)),
      lost_(std::move(lost)) {}

Capture::~Capture() { stop(); }

StreamPtr Capture::open(pa_context* context, const std::string& source, int& error) {
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, uint32_t(std::lround(format_.sampleRate)),
                                    uint8_t(format_.channelCount)};
  if (format_.channelCount > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sampleFormat)) {
    error = PA_ERR_INVALID;
    return nullptr;
  }
  pa_channel_map map;
  pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
  // Each kind of capture its own key for the server's stream restore (PulseAudio's
  // module-stream-restore and WirePlumber's restore-stream take an application's id before its
  // name). Under the name alone, the call's moves to the default sink's monitor were saved for every
  // stream of the tool, and the next recording's microphone was put on that monitor.
  const ProplistPtr properties(pa_proplist_new());
  if (!properties || pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ID,
                                      target_ ? "pellix-listen.call" : "pellix-listen.microphone") < 0) {
    error = PA_ERR_INTERNAL;
    return nullptr;
  }
  StreamPtr stream(pa_stream_new_with_proplist(context, name_.c_str(), &sampleFormat, &map, properties.get()));
  if (!stream) {
    error = failure(pa_context_errno(context));
    return nullptr;
  }
  pa_stream_set_state_callback(stream.get(), &Capture::onState, this);
  pa_stream_set_read_callback(stream.get(), &Capture::onRead, this);
  pa_buffer_attr attributes;
  attributes.maxlength = uint32_t(-1);
  attributes.tlength = uint32_t(-1);
  attributes.prebuf = uint32_t(-1);
  attributes.minreq = uint32_t(-1);
  attributes.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(kFragmentSeconds * PA_USEC_PER_SEC), &sampleFormat));
  // The timing kept up to date, so that each read can say how late its sound is.
  const auto flags =
      pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_record(stream.get(), source.empty() ? nullptr : source.c_str(), &attributes, flags) < 0) {
    error = failure(pa_context_errno(context));
    return nullptr;
  }
  return stream;
}

int Capture::start(const std::string& source) {
  stop();
  int error = 0;
  pa_context* context = connection_.context(error);
  if (!context) return -failure(error);
  StreamPtr stream = open(context, source, error);
  if (!stream) return -error;
  pa_stream* raw = stream.get();
  const bool settled = connection_.waitFor([raw] {
    const auto state = pa_stream_get_state(raw);
    return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
  });
  if (!settled) return -PA_ERR_TIMEOUT;
  if (pa_stream_get_state(raw) != PA_STREAM_READY) return -failure(pa_context_errno(context));
  stream_ = std::move(stream);
  followKey_ = connection_.follow([this](const Defaults& defaults) { follow(defaults); });
  return 0;
}

void Capture::stop() {
  // What the server has handed over already is the end of the sound: passed on before the stream goes.
  if (stream_ && pa_stream_get_state(stream_.get()) == PA_STREAM_READY) onRead(stream_.get(), 0, this);
  if (followKey_ != 0) connection_.unfollow(followKey_);
  followKey_ = 0;
  retry_.reset();
  stream_.reset();
  losing_ = false;
}

std::string Capture::device() const {
  if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return {};
  const char* name = pa_stream_get_device_name(stream_.get());
  return name ? name : "";
}

void Capture::onState(pa_stream* stream, void* userdata) {
  auto* self = static_cast<Capture*>(userdata);
  self->connection_.signal();
  if (stream != self->stream_.get()) return;  // one being started, waited for by `start`
  const auto state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) self->losing_ = false;
  if (!PA_STREAM_IS_GOOD(state)) self->lose();
}

// Peek, a hole becomes silence, copy, drop, until nothing is readable. A record stream's latency is
// how long ago its oldest unread sample was heard (the source's own latency and what waits in the
// buffer); the last sample read follows it by the length of what was read.
void Capture::onRead(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<Capture*>(userdata);
  const auto now = std::chrono::steady_clock::now();
  pa_usec_t latency = 0;
  int negative = 0;
  const bool timed = pa_stream_get_latency(stream, &latency, &negative) == 0;
  std::vector<float> samples;
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    const size_t count = bytes / sizeof(float);
    if (data) {
      const auto* first = static_cast<const float*>(data);
      samples.insert(samples.end(), first, first + count);
    } else {
      samples.resize(samples.size() + count, 0.0f);
    }
    pa_stream_drop(stream);
  }
  if (samples.empty()) return;
  HeardTime heardUntil;
  if (timed) {
    const double late = double(negative ? -int64_t(latency) : int64_t(latency)) / double(PA_USEC_PER_SEC);
    const double read = double(samples.size()) / double(self->format_.channelCount) / self->format_.sampleRate;
    heardUntil = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(late - read));
  }
  self->deliver_(std::move(samples), heardUntil);
}

// Said once per loss, however many attempts it takes to record again.
void Capture::lose() {
  if (!losing_) {
    losing_ = true;
    if (lost_) lost_();
  }
  retryLater();
}

void Capture::retryLater() {
  if (retry_) return;
  pa_mainloop_api* api = connection_.api();
  struct timeval when;
  pa_timeval_add(pa_gettimeofday(&when), pa_usec_t(kRetryInterval.count()) * PA_USEC_PER_MSEC);
  retry_ = TimeEventPtr(api->time_new(api, &when, &Capture::onRetry, this), TimeEventDeleter{api});
}

void Capture::onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* self = static_cast<Capture*>(userdata);
  self->retry_.reset();
  self->retry();
}

// On the loop's thread: nothing here waits. A new connection's defaults come to `follow`, which
// tries again at once rather than at the next tick.
void Capture::retry() {
  if (!losing_ || (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_.get())))) return;
  pa_context* context = connection_.contextNow();
  const std::string source = target_ ? target_(connection_.known()) : std::string();
  int error = 0;
  StreamPtr fresh = context && (!target_ || !source.empty()) ? open(context, source, error) : nullptr;
  if (fresh)
    stream_ = std::move(fresh);
  else
    retryLater();
}

// A capture with a target (the call's) is moved: the move keeps the stream, and with it its format
// and its timeline, the server filling the same buffer from the new source (no silence to fill
// in; tests/pulse find under 5 ms missing). Moving is right from monitor to monitor on both servers.
void Capture::follow(const Defaults& defaults) {
  if (losing_) {
    retry();
    return;
  }
  if (!target_) return;
  const std::string target = target_(defaults);
  const std::string current = device();
  if (target.empty() || current.empty() || target == current) return;
  // On the loop's thread: use the stream's own context, never wait for a new one.
  pa_context* context = pa_stream_get_context(stream_.get());
  pa_operation* op = pa_context_move_source_output_by_name(context, pa_stream_get_index(stream_.get()), target.c_str(),
                                                           nullptr, nullptr);
  if (op) pa_operation_unref(op);
}

}  // namespace platform::pulse
