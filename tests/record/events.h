#pragma once
// Test helpers: the event lines the code under test writes to standard output, caught in a file.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/event_stream.h"
#include "process/globals.h"

namespace record_test {

// Points standard output at a temporary file while alive. Anything else written there meanwhile (a
// failed expectation's message) is passed on to the real standard output at the end.
class CapturedEvents {
 public:
  CapturedEvents() {
    char name[] = "/tmp/pellix-record-events-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    app::flushEvents();                     // lines emitted before go where they were meant to
    std::lock_guard guard(app::outLock());  // no event line is cut in two by the switch
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedEvents() {
    app::flushEvents();
    {
      std::lock_guard guard(app::outLock());
      std::fflush(stdout);
      ::dup2(saved_, STDOUT_FILENO);
    }
    std::ifstream in(path_);
    for (std::string line; std::getline(in, line);)
      if (!nlohmann::json::accept(line)) std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  CapturedEvents(const CapturedEvents&) = delete;
  CapturedEvents& operator=(const CapturedEvents&) = delete;

  // Every line emitted so far, once the event stream's writer has written them.
  std::vector<nlohmann::json> all() const {
    app::flushEvents();
    std::fflush(stdout);
    std::ifstream in(path_);
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(in, line);)
      if (nlohmann::json::accept(line)) events.push_back(nlohmann::json::parse(line));
    return events;
  }
  std::vector<nlohmann::json> named(const std::string& name) const {
    std::vector<nlohmann::json> events;
    for (auto& e : all())
      if (e.value("event", "") == name) events.push_back(e);
    return events;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace record_test
