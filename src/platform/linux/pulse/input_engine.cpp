// The microphone: a record stream on the server's default source, delivered in buffers of exactly
// the tap's size from the engine's own thread, but for the last, which the stop hands over. The
// stream names no source, so the server itself keeps it on its default. When the server or the
// source goes away, the capture records again as soon as it can, and the time it was away comes in
// as silence, so what follows keeps its time.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/channel.h"
#include "platform/devices.h"
#include "platform/linux/pulse/capture.h"
#include "platform/linux/pulse/connection.h"

namespace platform {

// Linux has no system-wide permission for the microphone: whoever reaches the server may record.
CaptureAuthorization captureAuthorizationStatus() { return CaptureAuthorization::authorized; }
bool requestCaptureAccess() { return true; }

namespace {

using pulse::Capture;
using pulse::Connection;
using Clock = std::chrono::steady_clock;

// What the server hands over: samples, or the news that the stream is lost.
struct Chunk {
  std::vector<float> samples;  // interleaved
  Clock::time_point when;      // when it was handed over
  HeardTime heardUntil;        // when the sound just after its last sample was heard
  bool lost = false;
};
using Chunks = Channel<Chunk>;

std::string describe(int error) { return pa_strerror(pulse::failure(error)); }

class PulseInputEngine final : public InputEngine {
 public:
  ~PulseInputEngine() override { stop(); }

  // No server is told apart from a server without a source: each sends the user elsewhere.
  AudioFormat inputFormat() override {
    Connection& server = connection();
    Connection::Lock lock(server);
    int error = 0;
    const auto defaults = server.defaults(error);
    if (!defaults) throw AudioError("No sound server (PulseAudio or PipeWire) answered: " + describe(error) + ".");
    if (defaults->source.empty()) return {};
    const auto source = server.source(defaults->source, error);
    if (!source || source->rate == 0 || source->channels == 0) return {};
    return AudioFormat{double(source->rate), source->channels};
  }

  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
    std::lock_guard lock(tapMutex_);
    bufferSize_ = bufferSize > 0 ? bufferSize : 4096;
    tapFormat_ = format;
    block_ = std::make_shared<const TapBlock>(std::move(block));
  }

  void removeTap() override {
    std::lock_guard lock(tapMutex_);
    block_.reset();
  }

  void prepare() override {}

  void setLostHandler(std::function<void()> handler) override {
    std::lock_guard lock(tapMutex_);
    lost_ = std::make_shared<const std::function<void()>>(std::move(handler));
  }

  void start() override {
    if (capture_) return;
    AudioFormat format;
    uint32_t frames = 0;
    {
      std::lock_guard lock(tapMutex_);
      format = tapFormat_;
      frames = bufferSize_;
    }
    Connection& server = connection();
    Connection::Lock lock(server);
    int error = 0;
    const auto defaults = server.defaults(error);
    if (!defaults) throw AudioError("no sound server (PulseAudio or PipeWire) answered (" + describe(error) + ")");
    if (defaults->source.empty()) throw AudioError("the sound server has no microphone");
    if (!(format.sampleRate > 0) || format.channelCount == 0) {
      const auto source = server.source(defaults->source, error);
      if (!source) throw AudioError("the microphone wasn't found (" + describe(error) + ")");
      format = AudioFormat{double(source->rate), source->channels};
    }
    auto chunks = std::make_shared<Chunks>();
    auto capture = std::make_unique<Capture>(
        server, "Pellix microphone", format, nullptr,
        [chunks](std::vector<float>&& samples, HeardTime heardUntil) {
          chunks->push(Chunk{std::move(samples), Clock::now(), heardUntil, false});
        },
        [chunks] {
          chunks->push(Chunk{{}, Clock::now(), {}, true});
        });
    const int status = capture->start("");
    if (status != 0) throw AudioError(describe(-status));
    capture_ = std::move(capture);
    chunks_ = chunks;
    delivery_ = std::thread([this, chunks, format, frames] { deliver(*chunks, format, frames); });
  }

  // Returns promptly even when the server is gone: nothing here waits for it.
  void stop() override {
    if (!capture_) return;
    {
      Connection::Lock lock(*connection_);
      capture_.reset();
    }
    chunks_->finish();
    if (delivery_.joinable()) delivery_.join();
    chunks_.reset();
  }

 private:
  Connection& connection() {
    if (!connection_) connection_ = std::make_unique<Connection>("pellix-listen");
    return *connection_;
  }

  // Regroups the server's fragments into whole buffers, one plane per channel; the time a lost
  // stream was away comes first as silence. A buffer was heard until where its last fragment's
  // sound was, less the part of that fragment left for the next.
  void deliver(Chunks& chunks, const AudioFormat& format, uint32_t frames) {
    pthread_setname_np(pthread_self(), "pellix-mic");
    auto buffer = PCMBuffer::make(format, frames);
    if (!buffer) return;
    const uint32_t channels = format.channelCount;
    uint32_t filled = 0;
    std::optional<Clock::time_point> lostAt;
    HeardTime heardUntil;
    const auto handOver = [&] {
      buffer->setFrameLength(filled);
      buffer->setHeardUntil(heardUntil);
      std::shared_ptr<const TapBlock> block;
      {
        std::lock_guard lock(tapMutex_);
        block = block_;
      }
      if (block && *block) (*block)(*buffer);
      filled = 0;
    };
    while (auto chunk = chunks.pop()) {
      if (chunk->lost) {
        if (!lostAt) lostAt = chunk->when;
        std::shared_ptr<const std::function<void()>> lost;
        {
          std::lock_guard lock(tapMutex_);
          lost = lost_;
        }
        if (lost && *lost) (*lost)();
        continue;
      }
      const size_t available = chunk->samples.size() / channels;
      if (lostAt) {
        // The first fragment back was recorded just before it came: the rest of the time is the gap.
        const double away = std::chrono::duration<double>(chunk->when - *lostAt).count();
        for (auto silent = int64_t(std::llround(away * format.sampleRate)) - int64_t(available); silent > 0;) {
          const uint32_t take = uint32_t(std::min<int64_t>(frames - filled, silent));
          for (uint32_t c = 0; c < channels; ++c) std::fill_n(buffer->floatChannelData(c) + filled, take, 0.0f);
          filled += take;
          silent -= take;
          heardUntil.reset();
          if (filled == frames) handOver();
        }
        lostAt.reset();
      }
      for (size_t at = 0; at < available;) {
        const size_t take = std::min<size_t>(frames - filled, available - at);
        for (uint32_t c = 0; c < channels; ++c) {
          float* plane = buffer->floatChannelData(c) + filled;
          const float* from = chunk->samples.data() + at * channels + c;
          for (size_t i = 0; i < take; ++i) plane[i] = from[i * channels];
        }
        filled += uint32_t(take);
        at += take;
        heardUntil.reset();
        if (chunk->heardUntil)
          heardUntil = *chunk->heardUntil - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                                double(available - at) / format.sampleRate));
        if (filled == frames) handOver();
      }
    }
    // Stopped: what was heard since the last whole buffer still goes to the tap.
    if (filled > 0) handOver();
  }

  std::unique_ptr<Connection> connection_;  // made when first needed; outlives the capture
  std::mutex tapMutex_;
  uint32_t bufferSize_ = 4096;
  AudioFormat tapFormat_;
  std::shared_ptr<const TapBlock> block_;
  std::shared_ptr<const std::function<void()>> lost_;
  std::unique_ptr<Capture> capture_;  // released with the connection's lock held
  std::shared_ptr<Chunks> chunks_;
  std::thread delivery_;
};

}  // namespace

std::unique_ptr<InputEngine> makeInputEngine() { return std::make_unique<PulseInputEngine>(); }

}  // namespace platform
