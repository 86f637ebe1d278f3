/*
 * Starts a program on three pipes and turns its standard output into parsed events, one line at a
 * time. That pipe has a single reader, nextEvent, which eventsUntil and wait go through as well,
 * so a line is handed out once: as a returned event, or in rest when wait came across it. Exit
 * status, signal and standard error are filled in by wait and hold their initial values before it.
 * A program that reads its input to the end needs closeInput before wait, the order runTool keeps.
 */
#pragma once
// Runs the tool as its parent does: arguments, environment, standard input, and the JSON lines it
// writes, with its exit status or the signal that ended it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace testing_support {

class ToolProcess {
 public:
  ToolProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the caller's pipe ends out of the child. If the child inherited the
    // write end of its own standard input, it would never see that input end. The copies made by
    // dup2 below lose the flag and so survive the exec.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);

    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // These pointers lead into the strings of `argv`, which must not change or go away before the
    // spawn.
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    std::map<std::string, std::string> merged;
    // The test's own environment comes first, so that `env` can override it by name: an inherited
    // A=1 with {A: 2} gives A=2. The split is at the first '=', so a value may contain others.
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      const auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) merged[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The tool is a child of a parent that may ignore SIGPIPE; give it the defaults.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A blocked signal stays blocked across exec, so the mask is emptied as well.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The child has its own copies by now. While this process still held the write end of the
    // output pipe, reading from it would never reach the end.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (rc != 0) throw std::runtime_error("can't start " + binary);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ~ToolProcess() {
    // A child already reaped must not be signalled, since its process id may belong to another
    // process by now.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      wait();
    }
    for (int fd : {stdin_, stdout_, stderr_})
      if (fd >= 0) close(fd);
  }

  pid_t pid() const { return pid_; }

  void write(const std::string& text) {
    if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
  }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    // The -1 makes later writes and a second close do nothing.
    stdin_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // The next event line, or none when the tool ended or nothing came within the timeout.
  std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    // Fixed once, so output that trickles in without a newline can't stretch the timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered text goes first, because one read can bring several lines: after "{}\n{}\n" the
      // second call returns without touching the pipe.
      const auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(line);
        return nlohmann::json::parse(line);
      }
      if (stdout_ < 0) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
      // go on.
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(stdout_, chunk, sizeof chunk);
      // The end of output closes the pipe for good, and later calls return none at once. Text
      // without a final newline stays in `pending_` and is not returned as an event.
      if (n <= 0) {
        close(stdout_);
        stdout_ = -1;
      } else {
        pending_.append(chunk, size_t(n));
      }
    }
  }

  // Events until one named `name` (included); stops early if the tool ends.
  std::vector<nlohmann::json> eventsUntil(const std::string& name,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    std::vector<nlohmann::json> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each call gets what is left of the whole timeout. Once that is used up, lines already
    // buffered are still returned, as nextEvent looks at them before the time.
    while (auto e = nextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      events.push_back(*e);
      if (e->value("event", "") == name) break;
    }
    return events;
  }

  // Waits for the end; the events not read yet are kept for `rest`.
  void wait() {
    if (exited_) return;
    while (auto e = nextEvent(std::chrono::hours(1))) rest_.push_back(*e);
    // Output is drained before this point, so a child blocked on a full output pipe can go on and
    // end.
    int status = 0;
    waitpid(pid_, &status, 0);
    exited_ = true;
    if (WIFEXITED(status)) exitStatus_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) signal_ = WTERMSIG(status);
    if (stderr_ >= 0) {
      char chunk[4096];
      ssize_t n;
      while ((n = read(stderr_, chunk, sizeof chunk)) > 0) stderrText_.append(chunk, size_t(n));
    }
  }

  const std::vector<nlohmann::json>& rest() const { return rest_; }
  // Every line read from standard output so far, as written.
  const std::vector<std::string>& lines() const { return lines_; }
  int exitStatus() const { return exitStatus_; }
  int terminatingSignal() const { return signal_; }
  const std::string& standardError() const { return stderrText_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<nlohmann::json> rest_;
  bool exited_ = false;
  // Stays -1 when a signal ended the program, while `signal_` stays 0 after a normal exit: exit
  // code 3 gives 3 and 0, SIGKILL gives -1 and 9.
  int exitStatus_ = -1;
  int signal_ = 0;
  std::string stderrText_;
};

// A whole run: standard input closed at once (or given `input` first).
struct ToolRun {
  std::vector<std::string> lines;
  std::vector<nlohmann::json> events;
  int exitStatus = -1;
  int signal = 0;
  std::string standardError;
};

inline ToolRun runTool(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  ToolProcess process(binary, args, env);
  process.write(input);
  process.closeInput();
  process.wait();
  ToolRun run;
  run.lines = process.lines();
  // Nothing was read before wait, so its rest is the complete list of events.
  run.events = process.rest();
  run.exitStatus = process.exitStatus();
  run.signal = process.terminatingSignal();
  run.standardError = process.standardError();
  return run;
}

}  // namespace testing_support
