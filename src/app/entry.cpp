#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "app/check_mode.h"
#include "app/file_mode.h"
#include "platform/locale.h"
#include "platform/speech.h"
#include "process/event_stream.h"
#include "process/globals.h"
#include "record/record_mode.h"
#include "sources/tap_check.h"

namespace app {
namespace {

// Started with a standard descriptor closed, the next file opened would take its number: the
// recording would get descriptor 1 and every event line would go into it. /dev/null holds each one
// that is closed (the lowest free number is the one just found closed).
void holdStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// A mapped model file that someone cuts short makes the next read of its weights a SIGBUS, which
// would end the process without a word. Only a fixed line can be written from the handler.
extern "C" void onBusError(int) {
  static const char line[] =
      "{\"event\":\"error\",\"message\":\"The speech model can't be read: its file was cut short while in use.\"}\n";
  (void)!::write(STDOUT_FILENO, line, sizeof line - 1);
  ::_exit(1);
}

void reportBusErrors() {
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, nullptr);
}

// Libraries may print to standard error on their own; the parent reads nothing there, and the
// event stream is the only output.
void silenceStandardError() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

void setUp(int argc, char** argv) {
  outLock();
  Globals values;
  for (int i = 1; i < argc; ++i) values.args.emplace_back(argv[i]);
  if (values.args.empty()) {
    values.mode = "check";
  } else {
    values.mode = values.args.front();
    values.args.erase(values.args.begin());
  }
  setGlobals(values);  // `option` reads the arguments
  Globals withLocale = globals();
  withLocale.wantedLocale = option("--locale").value_or(platform::currentLocaleIdentifier());
  withLocale.workRate = 16000;
  withLocale.workFormat = platform::AudioFormat{withLocale.workRate, 1};
  setGlobals(std::move(withLocale));
}

void dispatch() {
  const std::string& mode = globals().mode;
  if (mode == "check") {
    check();
  } else if (mode == "file") {
    for (const auto& arg : globals().args) {
      if (arg.rfind("--", 0) != 0) {
        transcribeFile(arg);
        return;
      }
    }
    fail("Which file?");
  } else if (mode == "record") {
    const auto out = option("--out");
    if (!out) fail("Where should the recording go?");
    const auto callInput = option("--call-input");
    const auto input = option("--input");
    const bool call = callInput.has_value() || flag("--call");
    record::record(*out, input, call, callInput);
  } else if (mode == "tap-check") {
    sources::tapCheck();
  } else {
    fail("Unknown mode " + mode + ".");
  }
}

}  // namespace

void run(int argc, char** argv) {
  holdStandardDescriptors();
  silenceStandardError();
  reportBusErrors();
  // A parent that closed its end of standard output must not kill a recording half-written: an
  // event line that can't be written fails with EPIPE and is dropped, and the recording goes on
  // to its normal end.
  ::signal(SIGPIPE, SIG_IGN);
  setUp(argc, argv);
  try {
    dispatch();
  } catch (const speech::SpeechError& error) {
    // The speech engine the settings name can't be had.
    fail(error.what());
  }
  flushEvents();
  ::_exit(0);
}

}  // namespace app
