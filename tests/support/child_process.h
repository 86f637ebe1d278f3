#pragma once
// Test helper: runs a program as the tool's parent does, with pipes on standard input, output and
// error, reading its JSON lines as they come, with its exit status or the signal that ended it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/event_schema.h"
#include "support/spawn.h"

#include <nlohmann/json.hpp>

extern char** environ;

namespace testing_support {

using namespace std::chrono_literals;

// Longer than any test may run: for whole runs that only the test's own timeout should end.
inline constexpr std::chrono::milliseconds kLongestRun = std::chrono::hours(1);

// `program` followed by `args`.
inline std::vector<std::string> commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

class ChildProcess {
 public:
  // `env` is added to this process's environment.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
      throw std::runtime_error("no pipes");
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (const auto eq = entry.find('='); eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [key, value] : env) merged[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = spawnOnPipes(argp.data(), envp.data(), in[0], out[1], err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      ::close(err[0]);
      throw std::runtime_error("can't start " + args[0]);
    }
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
  }

  ~ChildProcess() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, error_})
      if (fd >= 0) ::close(fd);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void send(const std::string& text) {
    if (input_ >= 0) (void)!::write(input_, text.data(), text.size());
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void signal(int number) { ::kill(pid_, number); }
  // Makes the standard output pipe hold only `bytes` (a page at the least), as a parent's may.
  bool setOutputPipeSize(int bytes) { return output_ >= 0 && ::fcntl(output_, F_SETPIPE_SZ, bytes) >= bytes; }

  // The next line of standard output, or none at its end or after the timeout.
  std::optional<std::string> nextLine(std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(line);
        return line;
      }
      if (output_ < 0) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n > 0) {
        pending_.append(chunk, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(output_);
        output_ = -1;
      }
    }
  }

  // The next line as an event; a line outside the event stream's schema fails the test.
  std::optional<nlohmann::json> nextEvent(std::chrono::milliseconds timeout = 60s) {
    auto line = nextLine(timeout);
    if (!line) return std::nullopt;
    auto event = nlohmann::json::parse(*line);
    if (const auto why = EventSchema::events().violation(event))
      ADD_FAILURE() << "a line outside docs/events.schema.json (" << *why << "): " << *line;
    return event;
  }

  // Events up to and with the first named `name`; fewer when the output ends or time runs out.
  std::vector<nlohmann::json> eventsUntil(const std::string& name, std::chrono::milliseconds timeout = 60s) {
    std::vector<nlohmann::json> events;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto e = nextEvent(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
      events.push_back(*e);
      if (e->value("event", "") == name) break;
    }
    return events;
  }

  // Events during the next `span`.
  std::vector<nlohmann::json> eventsFor(std::chrono::milliseconds span) {
    std::vector<nlohmann::json> events;
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (auto e = nextEvent(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
      events.push_back(*e);
    return events;
  }

  struct End {
    std::vector<nlohmann::json> events;  // those not read before
    int exitStatus = -1;                 // -1 when ended by a signal
    int signal = 0;
    std::string standardError;
  };

  // Every line read from standard output so far, as written (without its newline).
  const std::vector<std::string>& lines() const { return lines_; }

  // Reads to the end of the output, then reaps the process; once ended, the same end again.
  End wait(std::chrono::milliseconds timeout = 120s) {
    if (ended_) return end_;
    End& end = end_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto e = nextEvent(
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
      end.events.push_back(*e);
    if (output_ >= 0) ::kill(pid_, SIGKILL);  // still talking after the timeout
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
    if (WIFEXITED(status)) end.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(error_, chunk, sizeof chunk)) > 0) end.standardError.append(chunk, size_t(n));
    return end;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, error_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  End end_;
};

// A whole run: every line it wrote, the events not read before its end, and how it ended.
struct ToolRun {
  std::vector<std::string> lines;
  std::vector<nlohmann::json> events;
  int exitStatus = -1;
  int signal = 0;
  std::string standardError;
};

// A started run once it has ended.
inline ToolRun finished(ChildProcess& child, std::chrono::milliseconds timeout = kLongestRun) {
  auto end = child.wait(timeout);
  return {child.lines(), std::move(end.events), end.exitStatus, end.signal, std::move(end.standardError)};
}

// A whole run of `binary` with `args`: standard input closed at once (or given `input` first).
inline ToolRun runTool(const std::string& binary, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
  ChildProcess child(commandLine(binary, args), env);
  child.send(input);
  child.closeInput();
  return finished(child);
}

// Runs a program to its end with nothing on standard input; its standard output and exit status.
inline std::pair<std::string, int> runToEnd(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env = {}) {
  ChildProcess child(argv, env);
  child.closeInput();
  std::string text;
  while (auto line = child.nextLine(120s)) text += *line + "\n";
  return {text, child.wait().exitStatus};
}

}  // namespace testing_support
