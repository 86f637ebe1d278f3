#pragma once
// What the tests against the private PulseAudio daemon share: reaching it (starting it again if it
// died), playing real speech into its sinks, and telling captured sound from what was played.

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pulse_test {

inline const std::string kDir = PULSE_DIR;
inline const std::string kDaemon = PULSE_DAEMON;
inline const std::string kShort = TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav";  // 2.99 s
inline const std::string kOther = TEST_DATA "/sense_and_sensibility_01_austen_64kb-0930.wav";  // 3.29 s

inline std::string server(const std::string& dir) { return "unix:" + dir + "/native"; }

// What a shell command printed.
inline std::string output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
  }
  return text;
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline bool answers() { return run("pactl info >/dev/null 2>&1"); }

// Plays a file into a sink in real time; returns when it has been played.
inline void play(const std::string& file, const std::string& sink) {
  ASSERT_TRUE(run("paplay --device=" + sink + " '" + file + "'")) << file << " into " << sink;
}

// The record streams of clients on the server (the loopbacks that keep its sinks running have no
// client), one `pactl list short source-outputs` line each.
inline std::vector<std::string> clientRecordStreams() {
  std::vector<std::string> streams;
  std::istringstream lines(output("pactl list short source-outputs 2>/dev/null"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    fields >> index >> source >> client;
    if (!client.empty() && client != "-") streams.push_back(line);
  }
  return streams;
}

// The names of the sources that clients record from.
inline std::vector<std::string> clientRecordSources() {
  std::map<std::string, std::string> names;  // index → name
  std::istringstream sources(output("pactl list short sources 2>/dev/null"));
  for (std::string line; std::getline(sources, line);) {
    std::istringstream fields(line);
    std::string index, name;
    fields >> index >> name;
    names[index] = name;
  }
  std::vector<std::string> used;
  for (const auto& line : clientRecordStreams()) {
    std::istringstream fields(line);
    std::string index, source;
    fields >> index >> source;
    used.push_back(names.count(source) ? names[source] : source);
  }
  return used;
}

// The server forgets a stream a moment after its client let go of it.
inline bool noClientRecordStreams() {
  for (int i = 0; i < 50; ++i) {
    if (clientRecordStreams().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The file's samples at `rate`, mono.
inline std::vector<float> decoded(const std::string& file, int rate) {
  const std::string raw = output("sox '" + file + "' -t f32 -r " + std::to_string(rate) + " -c 1 - 2>/dev/null");
  std::vector<float> samples(raw.size() / sizeof(float));
  std::copy_n(raw.data(), samples.size() * sizeof(float), reinterpret_cast<char*>(samples.data()));
  return samples;
}

// Loudness every 10 ms: speech is told by its rhythm, whatever the resampling did to it.
inline std::vector<double> envelope(const std::vector<float>& samples, double rate) {
  const size_t step = size_t(rate / 100);
  std::vector<double> out;
  for (size_t at = 0; at + step <= samples.size(); at += step) {
    double sum = 0;
    for (size_t i = at; i < at + step; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / double(step)));
  }
  return out;
}

// The best correlation of the reference's envelope with a stretch of the captured one, over every
// offset (in 10 ms steps) at which the reference fits.
inline double bestMatch(const std::vector<double>& captured, const std::vector<double>& reference) {
  double best = -1;
  const size_t n = reference.size();
  if (captured.size() < n || n < 2) return best;
  double refMean = 0;
  for (double v : reference) refMean += v;
  refMean /= double(n);
  for (size_t lag = 0; lag + n <= captured.size(); ++lag) {
    double capMean = 0;
    for (size_t i = 0; i < n; ++i) capMean += captured[lag + i];
    capMean /= double(n);
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; ++i) {
      const double x = reference[i] - refMean, y = captured[lag + i] - capMean;
      sxy += x * y;
      sxx += x * x;
      syy += y * y;
    }
    if (sxx > 0 && syy > 0) best = std::max(best, sxy / std::sqrt(sxx * syy));
  }
  return best;
}

// A daemon that this process had to start is ended with the process, so that none stays behind
// when the tests run without the fixture (or the fixture's daemon died).
class RestartedDaemon : public testing::Environment {
 public:
  void TearDown() override {
    if (restarted) run("'" + kDaemon + "' stop '" + kDir + "'");
  }
  bool restarted = false;
};
inline RestartedDaemon* const restartedDaemon =
    static_cast<RestartedDaemon*>(testing::AddGlobalTestEnvironment(new RestartedDaemon));

// How much sound went missing across `change`: each delivery is late by at least the time its
// samples took to be recorded, and by more when its thread was not scheduled at once, so the least
// lateness before and after the change tells a gap from the noise of a busy machine.
struct Timeline {
  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<Clock::time_point, double>> deliveries;  // when, seconds of sound up to then

  void add(size_t frames, double rate) {
    const double before = deliveries.empty() ? 0 : deliveries.back().second;
    deliveries.emplace_back(Clock::now(), before + double(frames) / rate);
  }
  double gapAcross(Clock::time_point change, std::chrono::milliseconds settle = std::chrono::milliseconds(500)) const {
    double before = 1e9, after = 1e9;
    if (deliveries.empty()) return 1e9;
    const auto origin = deliveries.front().first;
    for (const auto& [when, recorded] : deliveries) {
      const double lateness = std::chrono::duration<double>(when - origin).count() - recorded;
      if (when < change) before = std::min(before, lateness);
      if (when > change + settle) after = std::min(after, lateness);
    }
    return after - before;
  }
};

// A daemon of a test's own, made as the shared one is, so that killing it leaves the shared one alone.
class OwnDaemon {
 public:
  OwnDaemon() {
    char name[] = "/tmp/pellix-pulse-own-XXXXXX";
    if (!mkdtemp(name)) return;
    dir_ = name;
    started_ = run("'" + kDaemon + "' start '" + dir_ + "'");
  }
  ~OwnDaemon() {
    if (!dir_.empty()) run("'" + kDaemon + "' stop '" + dir_ + "' >/dev/null 2>&1");
  }
  OwnDaemon(const OwnDaemon&) = delete;
  OwnDaemon& operator=(const OwnDaemon&) = delete;

  bool started() const { return started_; }
  std::string server() const { return pulse_test::server(dir_); }
  // A new daemon on the same socket, as a user's restart gives.
  bool restart() const { return run("'" + kDaemon + "' start '" + dir_ + "'"); }

  // Kills it as a crash would; true once it serves no one.
  bool kill() const {
    std::ifstream file(dir_ + "/pulse/pid");
    pid_t pid = 0;
    file >> pid;
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
  }

 private:
  // Gone, or a zombie nobody reaps yet: either way it serves no one.
  static bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto state = line.find(") ");
    return state != std::string::npos && line.compare(state + 2, 1, "Z") != 0;
  }

  std::string dir_;
  bool started_ = false;
};

// Every test starts on the shared daemon with its defaults, starting it again if it is gone.
class PulseTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("PULSE_SERVER", server(kDir).c_str(), 1);
    if (!answers()) {
      ASSERT_TRUE(run("'" + kDaemon + "' start '" + kDir + "'")) << "the daemon can't be started";
      restartedDaemon->restarted = true;
    }
    ASSERT_TRUE(run("pactl set-default-sink speakers && pactl set-default-source mic.monitor"));
  }
  void TearDown() override {
    setenv("PULSE_SERVER", server(kDir).c_str(), 1);
    run("pactl set-default-sink speakers >/dev/null 2>&1; pactl set-default-source mic.monitor >/dev/null 2>&1");
  }
};

}  // namespace pulse_test
