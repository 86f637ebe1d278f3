#include "record/sinks.h"

#include <algorithm>
#include <cmath>

#include "process/event_stream.h"
#include "process/globals.h"

namespace record {

double levelOf(const platform::PCMBuffer& buffer) {
  const float* samples = buffer.floatChannelData(0);
  const uint32_t length = buffer.frameLength();
  float sum = 0;
  if (samples != nullptr)
    for (uint32_t i = 0; i < length; ++i) sum += samples[i] * samples[i];
  float rms = std::sqrt(sum / float(length <= 1 ? 1 : length));
  if (rms <= 1e-6f) rms = 1e-6f;
  const double dB = 20 * std::log10(double(rms));
  double value = (dB + 60) / 60;
  if (!(value >= 0)) value = 0;
  if (value > 1) value = 1;
  return value;
}

void warnOfFileFailure(platform::SoundFileWriter& file) {
  if (const auto reason = file.takeFailure())
    app::emit({{"event", std::string("warning")},
               {"message", "The recording can't be written: " + *reason +
                               ". Listening goes on; up to a minute of sound waits until there is room, and any "
                               "more is left out of the file."}});
}

void MicrophoneSink::operator()(const platform::PCMBuffer& mic) const {
  const auto turn = state->sinkTurn();
  if (state->stopped() || state->paused()) {
    if (queue) queue->leaveOut(long(mic.frameLength()));
    if (reference) reference->clear();
    return;
  }

  const platform::PCMBuffer* heard = &mic;
  const platform::PCMBuffer* toWrite = &mic;
  std::unique_ptr<platform::PCMBuffer> chunk, far, cleaned, mixed;
  if (queue) {
    chunk = queue->take(long(mic.frameLength()));
    if (echo) {
      if (reference) far = reference->take(mic.frameLength(), mic.heardUntil());
      // Without a reference of its own (one timeline), the call's sound of the same stretch is it.
      cleaned = echo->process(mic, reference ? far.get() : chunk.get());
      if (cleaned) heard = toWrite = cleaned.get();
    }
    if (chunk) {
      mixed = sources::mix(*heard, *chunk);
      if (mixed) toWrite = mixed.get();
      if (callListener) callListener->hear(*chunk);
    }
  }

  try {
    out->write(*toWrite);
  } catch (const std::exception&) {
    // One buffer lost from the file; the recording goes on.
  }
  warnOfFileFailure(*out);
  const int64_t frames = state->frames.load(std::memory_order_relaxed) + mic.frameLength();
  state->frames.store(frames, std::memory_order_relaxed);
  // The canceller's output is heard as it vouches for it: at the call's start, perhaps later.
  if (cleaned) {
    if (const auto vouched = echo->heard()) micListener->hear(*vouched);
  } else {
    micListener->hear(*heard);
  }

  const Clock::time_point time = now();
  if (state->lastLevel <= time - kLevelInterval && toWrite->floatChannelData(0) != nullptr) {
    app::emit({{"event", std::string("level")},
               {"value", app::round2(levelOf(*toWrite))},
               {"seconds", app::round2(double(frames) / app::workRate())}});
    state->lastLevel = time;
  }
}

void MicrophoneSink::finish() const {
  // Counted, so `done` is the file's length.
  const auto keep = [this](const platform::PCMBuffer& buffer) {
    try {
      out->write(buffer);
    } catch (const std::exception&) {
      // As any buffer that can't be written.
    }
    warnOfFileFailure(*out);
    state->frames.fetch_add(int64_t(buffer.frameLength()), std::memory_order_relaxed);
  };
  // The canceller held the microphone back by this much.
  if (const auto tail = echo ? echo->drain() : nullptr) {
    keep(*tail);
    if (const auto vouched = echo->heard()) micListener->hear(*vouched);
  }
  if (!queue || state->paused()) return;
  const auto rest = queue->takeAll();
  // More than this was not paced by the microphone (lost before the stop): it would not follow the
  // last buffer in time.
  if (rest && double(rest->frameLength()) > kMostCallTail * app::workRate()) return;
  auto silence = rest ? platform::PCMBuffer::make(app::workFormat(), rest->frameLength()) : nullptr;
  if (!silence || silence->floatChannelData(0) == nullptr) return;
  silence->setFrameLength(rest->frameLength());
  std::fill_n(silence->floatChannelData(0), silence->frameLength(), 0.0f);
  const auto mixed = sources::mix(*silence, *rest);
  keep(mixed ? *mixed : *silence);
  micListener->hear(*silence);
  if (callListener) callListener->hear(*rest);
}

void CallSink::operator()(const platform::PCMBuffer& call) const {
  if (state->stopped()) return;
  // With one timeline the microphone's pause decides for both: the call's sound goes with the
  // microphone's of the same stretch, whichever thread sees the pause first.
  if (queue && queue->oneTimeline()) {
    queue->add(call);
    return;
  }
  if (state->paused()) return;
  if (queue) queue->add(call);
  if (reference) reference->add(call, now());
}

}  // namespace record
