// How late the sound devices hand over what was played: from the moment the last loud sound of an
// utterance reached a sink of a private PulseAudio daemon to the arrival of the buffer that holds
// it, for the microphone (4096-frame buffers from the default source) and for the system-sound tap
// (the default sink's monitor, on its serial queue). Prints each delay and the medians.
//
//   capture_delay [rounds]   (default 2 rounds of the five utterances)

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/devices.h"
#include "sources/call_tap.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-";
const char* kFiles[] = {"0870", "0880", "0890", "0920", "0930"};

std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
  }
  return text;
}

// Loudness of each 10 ms of a mono 48 kHz stream.
std::vector<float> levels(const float* samples, size_t count) {
  std::vector<float> out;
  for (size_t at = 0; at + 480 <= count; at += 480) {
    float peak = 0;
    for (size_t i = at; i < at + 480; ++i) peak = std::max(peak, std::fabs(samples[i]));
    out.push_back(peak);
  }
  return out;
}

// Seconds of the file after its last 10 ms louder than 5 % of its loudest.
double trailingSilence(const std::string& file) {
  const std::string raw = output("sox '" + file + "' -t f32 -r 48000 -c 1 - 2>/dev/null");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::copy_n(raw.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  const auto level = levels(samples.data(), samples.size());
  const float loud = *std::max_element(level.begin(), level.end()) * 0.05f;
  size_t last = 0;
  for (size_t i = 0; i < level.size(); ++i)
    if (level[i] > loud) last = i;
  return double(samples.size() - (last + 1) * 480) / 48000;
}

// What arrived, with when each piece did.
struct Arrivals {
  std::mutex mutex;
  std::vector<float> samples;
  std::vector<std::pair<size_t, Clock::time_point>> ends;  // sample count after each buffer

  void add(const float* data, size_t count) {
    std::lock_guard lock(mutex);
    samples.insert(samples.end(), data, data + count);
    ends.emplace_back(samples.size(), Clock::now());
  }

  // When the last loud sound after sample `from` arrived.
  Clock::time_point lastLoud(size_t from) {
    std::lock_guard lock(mutex);
    const auto level = levels(samples.data() + from, samples.size() - from);
    const float loud = *std::max_element(level.begin(), level.end()) * 0.05f;
    size_t last = 0;
    for (size_t i = 0; i < level.size(); ++i)
      if (level[i] > loud) last = i;
    const size_t sample = from + (last + 1) * 480 - 1;
    for (const auto& [end, when] : ends)
      if (end > sample) return when;
    return ends.back().second;
  }

  size_t size() {
    std::lock_guard lock(mutex);
    return samples.size();
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::vector<double> measure(Arrivals& arrivals, const std::string& sink, int rounds, const char* what) {
  std::vector<double> delays;
  for (int round = 0; round < rounds; ++round) {
    for (const char* name : kFiles) {
      const std::string file = kSpeech + name + ".wav";
      const double silence = trailingSilence(file);
      const size_t from = arrivals.size();
      if (std::system(("paplay --device=" + sink + " '" + file + "'").c_str()) != 0) return delays;
      const auto spokenEnd =
          Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(silence));
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      const double delay = std::chrono::duration<double>(arrivals.lastLoud(from) - spokenEnd).count();
      delays.push_back(delay);
      std::printf("%s %s: %.3f s\n", what, name, delay);
    }
  }
  return delays;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2;
  char dir[] = "/tmp/pellix-bench-pulse-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string daemon = PULSE_DAEMON;
  if (std::system((daemon + " start " + dir).c_str()) != 0) return 1;
  setenv("PULSE_SERVER", ("unix:" + std::string(dir) + "/native").c_str(), 1);

  Arrivals mic;
  auto engine = platform::makeInputEngine();
  engine->installTap(4096, {48000, 1},
                     [&](const platform::PCMBuffer& b) { mic.add(b.floatChannelData(0), b.frameLength()); });
  engine->start();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // until the fresh daemon's sinks run
  const auto micDelays = measure(mic, "mic", rounds, "microphone");
  engine->stop();

  Arrivals call;
  auto tap = sources::CallTap::open();
  tap->start([&](const platform::PCMBuffer& b) { call.add(b.floatChannelData(0), b.frameLength()); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto callDelays = measure(call, "speakers", rounds, "system sound");
  tap->close();

  std::system((daemon + " stop " + dir).c_str());
  if (micDelays.empty() || callDelays.empty()) return 1;
  std::printf("median delay: microphone %.3f s (4096-frame buffers), system sound %.3f s\n", median(micDelays),
              median(callDelays));
  return 0;
}
