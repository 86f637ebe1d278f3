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

#include "app/globals.h"

namespace record_test {

// Points standard output at a temporary file while alive.
class CapturedEvents {
 public:
  CapturedEvents() {
    char name[] = "/tmp/pellix-record-events-XXXXXX";
    fd_ = ::mkstemp(name);
    path_ = name;
    std::lock_guard guard(app::outLock());  // no event line is cut in two by the switch
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(fd_, STDOUT_FILENO);
  }
  ~CapturedEvents() {
    {
      std::lock_guard guard(app::outLock());
      ::dup2(saved_, STDOUT_FILENO);
    }
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  CapturedEvents(const CapturedEvents&) = delete;
  CapturedEvents& operator=(const CapturedEvents&) = delete;

  std::vector<nlohmann::json> all() const {
    std::ifstream in(path_);
    std::vector<nlohmann::json> events;
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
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
