// The echo filter of the recording path alone, on a microphone file and its call file (16 kHz
// mono): writes the cleaned microphone as raw 32-bit floats for run.py to measure, and prints the
// canceller's CPU time per second of sound beside the time the same buffers take to copy.
//
//   echo_bench MIC CALL OUT.f32 [buffer frames, default 1600] [reference late by, in samples]
//
// The last one pairs each microphone sample with the call sample that many samples older, as the
// call queue does when the call's buffer of a stretch comes after the microphone's.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "platform/echo.h"
#include "platform/linux/webrtc/echo_canceller.h"
#include "record/echo_filter.h"
#include "speex_canceller.h"

namespace {

std::vector<float> samples(const std::string& path) {
  const auto file = platform::openSoundFile(path);
  std::vector<float> out;
  auto buffer = platform::PCMBuffer::make(file->processingFormat(), 16000);
  for (;;) {
    file->read(*buffer, 16000);
    if (buffer->frameLength() == 0) break;
    out.insert(out.end(), buffer->floatChannelData(0), buffer->floatChannelData(0) + buffer->frameLength());
  }
  return out;
}

// ECHO_BENCH_CANCELLER picks one to compare: webrtc (as the tool has it: our delay as the module's
// hint, the microphone untouched while no echo is found, the user told over the echo band by band,
// Speex's linear filter while the user talks), webrtc-banded-suppressed (and the residual taken 30 dB
// further down where only the echo plays), webrtc-unsuppressed (the user told by the module's output
// beside the microphone: the tool before), webrtc-suppressed (told so, and the residual taken down
// where the module's output says the user doesn't talk), webrtc-heard (the microphone as
// heard while the user talks, before that), webrtc-agnostic (the module's own delay search, its
// output throughout, before that), speex (Speex's canceller and residual echo suppression),
// speex-linear (Speex's linear filter alone).
std::unique_ptr<platform::EchoCanceller> canceller() {
  const char* set = std::getenv("ECHO_BENCH_CANCELLER");
  const std::string name = set != nullptr ? set : "webrtc";
  webrtc_audio::Options before;
  before.detectNearEnd = false;
  before.suppressResidual = false;
  if (name == "webrtc-banded-suppressed") {
    webrtc_audio::Options options;
    options.suppressResidual = true;
    return std::make_unique<webrtc_audio::EchoCanceller>(16000, options);
  }
  if (name == "webrtc-unsuppressed") return std::make_unique<webrtc_audio::EchoCanceller>(16000, before);
  if (name == "webrtc-suppressed") {
    webrtc_audio::Options options = before;
    options.suppressResidual = true;
    return std::make_unique<webrtc_audio::EchoCanceller>(16000, options);
  }
  if (name == "webrtc-heard") {
    webrtc_audio::Options options = before;
    options.linearWhileTheUserTalks = false;
    return std::make_unique<webrtc_audio::EchoCanceller>(16000, options);
  }
  if (name == "webrtc-agnostic") {
    webrtc_audio::Options options = before;
    options.delayAgnostic = true;
    options.passUntilFound = options.passWhileTheUserTalks = options.linearWhileTheUserTalks = options.relearn = false;
    return std::make_unique<webrtc_audio::EchoCanceller>(16000, options);
  }
  if (name == "speex-linear") return std::make_unique<speex_audio::EchoCanceller>(16000, false);
  if (name == "speex") return std::make_unique<speex_audio::EchoCanceller>(16000);
  return platform::makeEchoCanceller(16000);
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: echo_bench MIC CALL OUT.f32 [buffer frames] [reference late by]\n");
    return 2;
  }
  const std::vector<float> mic = samples(argv[1]), call = samples(argv[2]);
  const uint32_t frames = argc > 4 ? uint32_t(std::stoul(argv[4])) : 1600;
  const size_t late = argc > 5 ? size_t(std::stoul(argv[5])) : 0;
  const platform::AudioFormat work{16000, 1};
  record::EchoFilter filter(canceller());
  std::vector<float> cleaned;
  cleaned.reserve(mic.size() + filter.lag());
  auto micBuffer = platform::PCMBuffer::make(work, frames), callBuffer = platform::PCMBuffer::make(work, frames);
  double busy = 0;
  for (size_t at = 0; at < mic.size(); at += frames) {
    const uint32_t n = uint32_t(std::min<size_t>(frames, mic.size() - at));
    micBuffer->setFrameLength(n);
    callBuffer->setFrameLength(n);
    std::copy_n(mic.begin() + long(at), n, micBuffer->floatChannelData(0));
    for (uint32_t i = 0; i < n; ++i)
      callBuffer->floatChannelData(0)[i] = at + i >= late && at + i - late < call.size() ? call[at + i - late] : 0.0f;
    const double before = cpuSeconds();
    const auto out = filter.process(*micBuffer, callBuffer.get());
    busy += cpuSeconds() - before;
    cleaned.insert(cleaned.end(), out->floatChannelData(0), out->floatChannelData(0) + n);
  }
  const auto tail = filter.drain();
  cleaned.insert(cleaned.end(), tail->floatChannelData(0), tail->floatChannelData(0) + tail->frameLength());
  // The lag of one frame taken off again, so that the output lines up with the input.
  std::ofstream(argv[3], std::ios::binary)
      .write(reinterpret_cast<const char*>(cleaned.data() + filter.lag()), std::streamsize(mic.size() * sizeof(float)));
  const double seconds = double(mic.size()) / 16000;
  std::printf("{\"seconds\": %.2f, \"cpu\": %.4f, \"cpuPerSecond\": %.5f}\n", seconds, busy, busy / seconds);
  return 0;
}
