#include "platform/linux/pulse/capture.h"

#include <cmath>

namespace platform::pulse {
namespace {

// Small fragments keep the delay from sound to text short; the delivery side groups them.
constexpr double kFragmentSeconds = 0.02;

}  // namespace

Capture::Capture(Connection& connection, std::string name, const AudioFormat& format, Target target,
                 Deliver deliver)
    : connection_(connection),
      name_(std::move(name)),
      format_(format),
      target_(std::move(target)),
      deliver_(std::move(deliver)) {}

Capture::~Capture() { stop(); }

int Capture::start(const std::string& source) {
  stop();
  int error = 0;
  pa_context* context = connection_.context(error);
  if (!context) return -failure(error);
  const pa_sample_spec sampleFormat{PA_SAMPLE_FLOAT32NE, uint32_t(std::lround(format_.sampleRate)),
                            uint8_t(format_.channelCount)};
  if (format_.channelCount > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sampleFormat)) return -PA_ERR_INVALID;
  pa_channel_map map;
  pa_channel_map_init_extend(&map, sampleFormat.channels, PA_CHANNEL_MAP_DEFAULT);
  StreamPtr stream(pa_stream_new(context, name_.c_str(), &sampleFormat, &map));
  if (!stream) return -failure(pa_context_errno(context));
  pa_stream_set_state_callback(stream.get(), &Capture::onState, this);
  pa_stream_set_read_callback(stream.get(), &Capture::onRead, this);
  pa_buffer_attr attributes;
  attributes.maxlength = uint32_t(-1);
  attributes.tlength = uint32_t(-1);
  attributes.prebuf = uint32_t(-1);
  attributes.minreq = uint32_t(-1);
  attributes.fragsize = uint32_t(pa_usec_to_bytes(pa_usec_t(kFragmentSeconds * PA_USEC_PER_SEC), &sampleFormat));
  if (pa_stream_connect_record(stream.get(), source.empty() ? nullptr : source.c_str(), &attributes,
                               PA_STREAM_ADJUST_LATENCY) < 0)
    return -failure(pa_context_errno(context));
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
  if (followKey_ != 0) connection_.unfollow(followKey_);
  followKey_ = 0;
  stream_.reset();
}

std::string Capture::device() const {
  if (!stream_ || pa_stream_get_state(stream_.get()) != PA_STREAM_READY) return {};
  const char* name = pa_stream_get_device_name(stream_.get());
  return name ? name : "";
}

void Capture::onState(pa_stream*, void* self) { static_cast<Capture*>(self)->connection_.signal(); }

// Peek, a hole becomes silence, copy, drop, until nothing is readable.
void Capture::onRead(pa_stream* stream, size_t, void* userdata) {
  auto* self = static_cast<Capture*>(userdata);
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
  if (!samples.empty()) self->deliver_(std::move(samples));
}

// A move keeps the stream, and with it its format and its timeline: the server goes on filling the
// same buffer from the new source (no silence to fill in; tests/pulse find under 5 ms missing).
void Capture::follow(const Defaults& defaults) {
  const std::string target = target_(defaults);
  const std::string current = device();
  if (target.empty() || current.empty() || target == current) return;
  // On the loop's thread: use the stream's own context, never wait for a new one.
  pa_context* context = pa_stream_get_context(stream_.get());
  pa_operation* op =
      pa_context_move_source_output_by_name(context, pa_stream_get_index(stream_.get()), target.c_str(), nullptr, nullptr);
  if (op) pa_operation_unref(op);
}

}  // namespace platform::pulse
