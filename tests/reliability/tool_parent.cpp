// A stand-in for the tool's parent, for tests of that parent going away.
//   tool_parent TOOL ARGS...
// Starts TOOL with pipes on its standard input and output (standard error and the environment are
// passed on), writes the tool's process id as the first line, then passes every line the tool
// writes on to its own standard output, until told to close that pipe. Orders on its own standard
// input, one a line:
//   close-output   close the read end of the tool's standard output
//   close-input    close the write end of the tool's standard input
//   send WORD      write WORD and a line feed to the tool's standard input
//   exit           end at once, as a parent that quits without a word
// Each order but "exit" is acknowledged with a line "did ORDER", after the tool's lines before it.
// The end of its own input counts as "exit". Killed, it leaves the tool as a parent that died does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/spawn.h"

extern char** environ;

namespace {

// Complete lines of a descriptor, read as they come.
struct Lines {
  std::string pending;
  // Appends what a read gave; false at the end.
  bool fill(int fd) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending.append(chunk, size_t(n));
    return true;
  }
  bool next(std::string& line) {
    const auto nl = pending.find('\n');
    if (nl == std::string::npos) return false;
    line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    return true;
  }
};

void writeAll(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // A pipe the tool left is not a reason for this process to die.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 2;
  // The tool gets the signals a fresh parent gives: SIGPIPE at its default among them.
  const pid_t pid = testing_support::spawnOnPipes(argv + 1, environ, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) return 2;
  int toolInput = in[1], toolOutput = out[0];
  writeAll(STDOUT_FILENO, std::to_string(pid) + "\n");

  Lines orders, events;
  bool ordersOpen = true;
  for (;;) {
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    if (toolOutput >= 0) fds.push_back({toolOutput, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds.size() > 1 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      if (events.fill(toolOutput)) {
        for (std::string line; events.next(line);) writeAll(STDOUT_FILENO, line + "\n");
      } else {
        ::close(toolOutput);
        toolOutput = -1;
      }
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    ordersOpen = orders.fill(STDIN_FILENO);
    for (std::string order; orders.next(order);) {
      if (order == "close-output" && toolOutput >= 0) {
        ::close(toolOutput);
        toolOutput = -1;
      } else if (order == "close-input" && toolInput >= 0) {
        ::close(toolInput);
        toolInput = -1;
      } else if (order.rfind("send ", 0) == 0 && toolInput >= 0) {
        writeAll(toolInput, order.substr(5) + "\n");
      } else if (order == "exit") {
        ordersOpen = false;
        break;
      }
      writeAll(STDOUT_FILENO, "did " + order + "\n");
    }
    if (!ordersOpen) ::_exit(0);  // the kernel closes both pipes, as for any parent that ends
  }
}
