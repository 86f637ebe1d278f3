// What a recording costs: CPU seconds per second of recorded sound, for the microphone file alone
// and with a call file (its echo canceller on, the default, and off), on the product binary
// (PocketSphinx) and on the scripted-engine binary, whose speech engine only counts samples, so that
// its figure is the cost outside the engine.
//
//   record_bench [seconds]        (default 20 s of recording per run)

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string kSpeech = "/usr/share/pocketsphinx/test/data/librivox/";

// CPU seconds used so far by a running process, from /proc.
double cpuSoFar(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The second field is the program's name in parentheses, which may itself hold spaces or
  // parentheses, so counting starts after the last ')'. A process whose stat file can't be read
  // gives empty text and so 0.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  // The text after ") " starts at field 3 of the stat line. Fields 14 and 15 are user and system
  // time in clock ticks: 250 and 50 ticks at 100 Hz give 3.0 s.
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) {
      system = std::stod(field);
      break;
    }
  }
  return (user + system) / double(sysconf(_SC_CLK_TCK));
}

// A run that couldn't start, or that ended before "ready", leaves its steady figures at zero.
struct Run {
  double recorded = 0;   // seconds, from "done"
  double steadyCpu = 0;  // from "ready" to "stop"
  double steadyWall = 0;
  double totalCpu = 0;  // the whole process
};

// Reads lines from the tool until one contains `word`; false at the end of its output.
bool waitFor(FILE* out, const std::string& word, std::string* line = nullptr) {
  char buffer[8192];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
    if (std::string(buffer).find(word) != std::string::npos) {
      if (line != nullptr) *line = buffer;
      return true;
    }
  }
  return false;
}

// Runs the binary once with pipes as its stdin and stdout: waits for "ready", lets it record for
// `seconds`, sends "stop", waits for "done", then reads the output to its end and reaps the
// process. `args` is a copy because the binary's name is put in front of it.
Run measure(const std::string& binary, std::vector<std::string> args, double seconds) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child must not keep the parent's ends: holding the write end of its own stdin, it would
  // see no end of input when the parent closes its copy.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  args.insert(args.begin(), binary);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent gives up the child's ends. With out[1] still open here, reading the events would
  // not come to an end after the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "can't start %s\n", binary.c_str());
    return {};
  }
  FILE* events = fdopen(out[0], "r");
  Run run;
  if (waitFor(events, "\"event\":\"ready\"")) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuAtReady = cpuSoFar(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Read before "stop" is sent, while the process still runs, so that neither set-up nor
    // shutdown is in the steady figure.
    run.steadyCpu = cpuSoFar(pid) - cpuAtReady;
    run.steadyWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)!write(in[1], "stop\n", 5);
    std::string done;
    if (waitFor(events, "\"event\":\"done\"", &done)) {
      const auto at = done.find("\"seconds\":");
      // The searched key is 10 characters long, so the number starts at + 10; stod stops at the
      // first character that isn't part of it.
      if (at != std::string::npos) run.recorded = std::stod(done.substr(at + 10));
    }
  }
  close(in[1]);
  // Each full line holds a newline, so this reads on until the child's output ends, and the child
  // can't block on a full pipe while it shuts down.
  while (waitFor(events, "\n")) {
  }
  std::fclose(events);
  int status = 0;
  rusage usage{};
  // Reaps the child and gives the CPU time of this one process over its whole life, so earlier
  // runs don't add to it.
  wait4(pid, &status, 0, &usage);
  run.totalCpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 20;
  const std::string out = "/tmp/pellix-record-bench.m4a";
  const std::string mic = kSpeech + "sense_and_sensibility_01_austen_64kb-0870.wav";
  const std::string call = kSpeech + "sense_and_sensibility_01_austen_64kb-0920.wav";
  struct Case {
    const char* name;
    std::string binary;
    std::vector<std::string> args;
    // Used by the cases that leave it out.
    const char* echo = "on";
  };
  const std::vector<Case> cases{
      {"pocketsphinx, --input", PELLIX_LISTEN, {"record", "--out", out, "--input", mic}},
      {"pocketsphinx, --input --call-input",
       PELLIX_LISTEN,
       {"record", "--out", out, "--input", mic, "--call-input", call}},
      {"scripted engine, --input", PELLIX_LISTEN_FAKE, {"record", "--out", out, "--input", mic}},
      {"pocketsphinx, --call-input, echo off",
       PELLIX_LISTEN,
       {"record", "--out", out, "--input", mic, "--call-input", call},
       "off"},
      {"scripted engine, --input --call-input",
       PELLIX_LISTEN_FAKE,
       {"record", "--out", out, "--input", mic, "--call-input", call}},
      {"scripted engine, --call-input, echo off",
       PELLIX_LISTEN_FAKE,
       {"record", "--out", out, "--input", mic, "--call-input", call},
       "off"},
  };
  std::printf("%-40s %9s %12s %14s %12s\n", "run", "recorded", "steady CPU", "% of a core", "whole run");
  for (const auto& c : cases) {
    // The child inherits this through `environ`. It is set anew for each case, so an "off" doesn't
    // carry over to the next one.
    setenv("PELLIX_LISTEN_ECHO", c.echo, 1);
    const Run run = measure(c.binary, c.args, seconds);
    // A run without a steady stretch shows 0 here instead of dividing by zero. For example, 1.2 s
    // of CPU over 20 s is 6 % of a core.
    const double share = run.steadyWall > 0 ? 100 * run.steadyCpu / run.steadyWall : 0;
    std::printf("%-40s %8.2fs %11.3fs %13.2f%% %11.3fs\n", c.name, run.recorded, run.steadyCpu, share, run.totalCpu);
  }
  std::printf(
      "steady CPU: from \"ready\" to \"stop\" (clock ticks of %ld Hz); whole run: the process, set-up "
      "and shutdown included.\nThe scripted engine's rows are the cost outside the speech engine.\n",
      sysconf(_SC_CLK_TCK));
  std::remove(out.c_str());
}
