// Prints how fast and how big the Whisper engine is on one model and one 16 kHz WAV file:
//   whisper_bench MODEL_FOLDER FILE.wav [threads] [longform|parallelN|pairedN|live|paced|paced2]
// parallelN decodes pieces on N decoders; live pushes 100 ms blocks as fast as it can; paced lets the sound arrive in
// real time and pushes whatever has arrived (at least 100 ms), as a listener that may fall behind does, and prints how
// long after its sound each final result came; paced2 runs two such listeners at once (a microphone and a call).
#include "platform/linux/whisper/kernels.h"
#include "platform/linux/whisper/whisper.h"
#include "whisper/wav.h"

#include <sys/resource.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peakMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(
        "usage: %s MODEL_FOLDER FILE.wav [threads] [longform|parallelN|pairedN|live|paced|paced2] [f32|f16|int8]\n",
        argv[0]);
    return 2;
  }
  const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string mode = argc > 4 ? argv[4] : "longform";
  const auto wav = whisper::test::readWav(argv[2]);
  if (wav.rate != 16000) {
    std::printf("the file must be 16 kHz\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto loadStart = Clock::now();
  const std::string weights = argc > 5 ? argv[5] : "f32";
  const auto precision = weights == "int8"  ? whisper::Precision::int8
                         : weights == "f16" ? whisper::Precision::f16
                                            : whisper::Precision::f32;
  const auto model = whisper::Model::load(argv[1], precision);
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  const double cpuBefore = cpuSeconds();
  const auto start = Clock::now();
  std::size_t words = 0;
  int results = 0;
  const whisper::Options options{"en", threads};
  auto count = [&](const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) words += text[i] != ' ' && (i == 0 || text[i - 1] == ' ');
  };
  if (mode == "paced" || mode == "paced2") {
    // One or two listeners, each on its own thread, each hearing the file in real time.
    const int listeners = mode == "paced2" ? 2 : 1;
    struct Listener {
      std::vector<double> delays;
      whisper::LiveStats stats;
      int pushes = 0;
      std::size_t words = 0;
    };
    std::vector<Listener> heard(static_cast<std::size_t>(listeners));
    const auto begin = Clock::now();
    auto listen = [&](Listener& l, bool print) {
      auto arrived = [&] {
        const double t = std::chrono::duration<double>(Clock::now() - begin).count();
        return std::min(wav.samples.size(), static_cast<std::size_t>(t * 16000));
      };
      whisper::Live live(model, options, [&](const whisper::LiveResult& r) {
        if (!r.isFinal) return;
        const double delay = std::chrono::duration<double>(Clock::now() - begin).count() - r.end;
        l.delays.push_back(delay);
        if (print) std::printf("final [%.2f %.2f] after %.2f s: %s\n", r.start, r.end, delay, r.text.c_str());
        for (std::size_t i = 0; i < r.text.size(); ++i) l.words += r.text[i] != ' ' && (i == 0 || r.text[i - 1] == ' ');
      });
      std::size_t pushed = 0;
      while (pushed < wav.samples.size()) {
        const std::size_t ready = arrived();
        if (ready < std::min(wav.samples.size(), pushed + 1600)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        live.push(std::span(wav.samples).subspan(pushed, ready - pushed));
        pushed = ready;
        ++l.pushes;
      }
      live.finish();
      l.stats = live.stats();
    };
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < listeners; ++i)
        threads.emplace_back([&, i] { listen(heard[static_cast<std::size_t>(i)], i == 0); });
    }
    for (auto& l : heard) {
      auto sorted = l.delays;
      std::sort(sorted.begin(), sorted.end());
      const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
      const double worst = sorted.empty() ? 0 : sorted.back();
      std::printf(
          "listener: %d pushes, %zu finals, delay of finals after their sound: median %.2f s, worst %.2f s; "
          "decodes: %d provisional, %d early final, %d final; %d provisional results\n",
          l.pushes, l.delays.size(), median, worst, l.stats.provisionalDecodes, l.stats.earlyFinalDecodes,
          l.stats.finalDecodes, l.stats.provisionals);
      results += static_cast<int>(l.delays.size());
      words += l.words;
    }
  } else if (mode == "live") {
    whisper::Live live(model, options, [&](const whisper::LiveResult& r) {
      ++results;
      std::printf("%s [%.2f %.2f] %s\n", r.isFinal ? "final" : "partial", r.start, r.end, r.text.c_str());
      if (r.isFinal) count(r.text);
    });
    // Pushed in 100 ms blocks as a microphone would deliver them, as fast as it goes.
    const std::span<const float> all(wav.samples);
    for (std::size_t at = 0; at < all.size(); at += 1600)
      live.push(all.subspan(at, std::min<std::size_t>(1600, all.size() - at)));
    live.finish();
  } else if (mode.rfind("parallel", 0) == 0 || mode.rfind("paired", 0) == 0) {
    // parallelN: N decoders on pieces cut at the quietest moments; pairedN: 2N decoders in
    // N pairs that step together, as the file mode runs them on N cores.
    const bool paired = mode.rfind("paired", 0) == 0;
    const int cores = std::max(1, std::atoi(mode.c_str() + (paired ? 6 : 8)));
    const int together = paired ? 2 : 1, decoders = together * cores;
    whisper::ParallelLongForm longForm(
        model, options, decoders,
        [&](const whisper::Segment& s) {
          ++results;
          std::printf("[%.2f %.2f] (out at %.2f s) %s\n", s.start, s.end,
                      std::chrono::duration<double>(Clock::now() - start).count(), s.text.c_str());
          count(s.text);
        },
        together);
    // In slices of a second, as the file reader gives them.
    const std::span<const float> all(wav.samples);
    for (std::size_t at = 0; at < all.size(); at += 16000)
      longForm.push(all.subspan(at, std::min<std::size_t>(16000, all.size() - at)));
    longForm.finish();
    std::printf("%lld pieces, %d windows on %d decoders; %lld token steps shared\n", longForm.pieces(),
                longForm.windows(), longForm.decoders(), longForm.sharedSteps());
  } else {
    whisper::LongForm longForm(model, options, [&](const whisper::Segment& s) {
      ++results;
      std::printf("[%.2f %.2f] %s\n", s.start, s.end, s.text.c_str());
      count(s.text);
    });
    longForm.push(wav.samples);
    longForm.finish();
    std::printf("%d windows\n", longForm.windows());
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpuSeconds() - cpuBefore;
  std::printf("model %s mode %s threads %d weights %s kernels %s\n", argv[1], mode.c_str(), threads, weights.c_str(),
              whisper::kernels::pathName(whisper::kernels::bestPath()));
  std::printf(
      "audio %.1f s, load %.2f s, wall %.2f s, cpu %.2f s, real-time factor %.3f, peak RSS %.0f MB, "
      "%d results, %zu words\n",
      wav.seconds(), loadSeconds, wall, cpu, wall / wav.seconds(), peakMegabytes(), results, words);
}
