#pragma once
// Sends standard output to a temporary file while alive; `lines()` reads what was written. The
// event stream's writer is flushed at each switch, so its lines land where they were emitted.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/event_stream.h"

class StdoutCapture {
 public:
  StdoutCapture() {
    char name[] = "/tmp/pellix-stdout-XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    app::flushEvents();
    saved_ = dup(STDOUT_FILENO);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  void restore() {
    if (saved_ >= 0) {
      app::flushEvents();
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::stringstream all(text());
    for (std::string line; std::getline(all, line);) out.push_back(line);
    return out;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};
