#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/check_mode.h"
#include "app/event_stream.h"
#include "app/file_mode.h"
#include "app/globals.h"
#include "platform/locale.h"
#include "platform/speech.h"
#include "record/record_mode.h"
#include "sources/tap_check.h"

namespace app {
namespace {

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
  silenceStandardError();
  // A parent that closed its end of standard output must not kill a recording half-written: an
  // event line that can't be written fails with EPIPE and is dropped, and the recording goes on
  // to its normal end. Every other signal keeps its default.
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
