#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

// For a person at a terminal, not for the parent: plain text, not an event.
const char kUsage[] = R"(Usage: pellix-listen [MODE] [OPTION]...
Turns speech into text on this computer, and records the microphone (with the computer's own
sound, if asked) into an AAC file while it transcribes both live. It writes one JSON object per
line on standard output (events.md, among its documents) and exits with status 0, or 1 after a
fatal error.

Modes:
  check                 whether speech can be turned into text, and the speech model's state
                        (the mode when none is given)
  file PATH             transcribe a sound file from start to end
  record --out FILE     record into FILE (MPEG-4 AAC) and transcribe live, until stopped
  tap-check             whether the computer's own sound can be recorded, and its format
  help, -h, --help      print this help
  --version             print the version

Options:
  --locale ID           the locale to transcribe (de_DE, en-GB, ...); else the desktop's
  --input FILE          record: a sound file stands in for the microphone
  --call                record: record the computer's own sound too (a call's far side)
  --call-input FILE     record: a sound file stands in for the computer's own sound

Stopping a recording: type stop and Enter (pause and resume too), or end standard input
(Ctrl-D), or press Ctrl-C, or send SIGTERM or SIGHUP; the file is finished and "done" written.

Settings (environment):
  PELLIX_LISTEN_ENGINE    whisper (the default) or pocketsphinx (English only)
  PELLIX_LISTEN_MODEL     openai/whisper-tiny, -base (the default), -small, -medium,
                          -large-v3-turbo, ... or a folder holding a model's files
  PELLIX_LISTEN_WEIGHTS   f32, f16 or int8 (each model has its default)
  PELLIX_LISTEN_ECHO      on (the default) or off: echo cancelling while the call is recorded
  HF_HUB_CACHE, HF_HOME, HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE
                          the model hub's own
)";

// Help and version go to standard output and end the process at once with status 0.
[[noreturn]] void print(const std::string& text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  ::_exit(0);
}

void dispatch() {
  const std::string& mode = globals().mode;
  if (mode == "help" || mode == "--help" || mode == "-h") print(kUsage);
  if (mode == "--version") print("pellix-listen " PELLIX_LISTEN_VERSION "\n");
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
