#include "record/record_mode.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/devices.h"
#include "platform/echo.h"
#include "platform/settings.h"
#include "platform/speech.h"
#include "process/event_stream.h"
#include "process/globals.h"
#include "record/controls.h"
#include "record/recording.h"
#include "record/sinks.h"
#include "sources/call_queue.h"
#include "sources/call_tap.h"
#include "sources/sound_file_feeder.h"
#include "speech/buffer_conversion.h"
#include "speech/listener.h"

namespace record {
namespace {

// How much sooner a call file's slices come than the microphone file's of the same stretch.
constexpr std::chrono::milliseconds kCallLead{50};

const char* const kMicrophoneLost =
    "The microphone was lost. The recording goes on and picks it up again when it's back.";
const char* const kCallLost =
    "The call audio was lost. The recording goes on with the microphone and picks the call up again when it's back.";

void warn(const std::string& message) { app::emit({{"event", std::string("warning")}, {"message", message}}); }

const char* const kMicrophoneRefused = "Pellix may not use the microphone.";

// Asks for the microphone when the user hasn't decided yet; ends the process when it may not be used.
void requireMicrophoneAccess() {
  switch (platform::captureAuthorizationStatus()) {
    case platform::CaptureAuthorization::notDetermined:
      if (!platform::requestCaptureAccess()) app::fail(kMicrophoneRefused);
      break;
    case platform::CaptureAuthorization::restricted:
    case platform::CaptureAuthorization::denied: app::fail(kMicrophoneRefused);
    default: break;
  }
}

// Starts the live microphone into the sink; ends the process when it can't. Gives what passes on
// the converter's last frames once the engine has stopped.
std::function<void()> startMicrophone(platform::InputEngine& engine, const MicrophoneSink& sink) {
  requireMicrophoneAccess();
  platform::AudioFormat format;
  try {
    format = engine.inputFormat();
  } catch (const platform::AudioError& error) {
    app::fail(error.what());
  }
  if (!(format.sampleRate > 0) || format.channelCount == 0) app::fail("There's no microphone to record from.");
  auto converting = speech::convertingInto(format, app::workFormat(), sink);
  if (!converting.sink) app::fail("Pellix can't convert the microphone's sound.");
  engine.installTap(4096, format, std::move(converting.sink));
  engine.setLostHandler([] { warn(kMicrophoneLost); });
  engine.prepare();
  try {
    engine.start();
  } catch (const std::exception& error) {
    app::fail(std::string("The microphone couldn't start: ") + error.what() + ".");
  }
  return std::move(converting.finish);
}

// The computer's own sound into the sink; none, after a warning, when it can't be had. The
// recording then goes on with the microphone alone. `finish` is set to what passes on the
// converter's last frames once the tap is closed.
std::unique_ptr<sources::CallTap> startCallTap(const CallSink& sink, std::function<void()>& finish) {
  std::unique_ptr<sources::CallTap> tap;
  try {
    tap = sources::CallTap::open();
    auto converting = speech::convertingInto(tap->format, app::workFormat(), sink);
    if (!converting.sink) throw sources::TapError(sources::kUnreadableForm);
    tap->start(std::move(converting.sink), [] { warn(kCallLost); });
    finish = std::move(converting.finish);
    return tap;
  } catch (const std::exception& error) {  // a TapError's what() is its message
    if (tap) tap->close();
    warn(std::string("Only the microphone is being recorded: ") + error.what());
  }
  return nullptr;
}

// Why a recording at `out` would harm what the tool depends on, if it would: it would go into the
// event stream or the controls (a file that is standard output, named by a path such as
// /dev/stdout; the writer refuses what is no file), or into the speech models' cache, whose files
// it would damage for good.
std::optional<std::string> harmOf(const std::string& out) {
  struct stat target {};
  if (::stat(out.c_str(), &target) == 0 && S_ISREG(target.st_mode))
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      struct stat standard {};
      if (::fstat(fd, &standard) == 0 && standard.st_dev == target.st_dev && standard.st_ino == target.st_ino)
        return "it would go into the tool's own input or output";
    }
  std::error_code unknown;
  const auto place = std::filesystem::weakly_canonical(std::filesystem::absolute(out, unknown), unknown);
  if (unknown) return std::nullopt;
  for (const auto& cache : speech::modelCaches()) {
    std::error_code missing;
    const auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(cache, missing), missing);
    if (missing || folder.empty()) continue;
    const auto [inCache, inPlace] = std::mismatch(folder.begin(), folder.end(), place.begin(), place.end());
    if (inCache == folder.end() || (std::next(inCache) == folder.end() && inCache->empty()))
      return "it would be inside the speech models' cache";
  }
  return std::nullopt;
}

// What a feeder's thread told of its file's opening.
struct Opening {
  std::mutex lock;
  bool told = false;
  std::optional<std::string> failure;
};

// Starts a feeder, never joined: it ends by itself once it sees the stop, or the process exits
// under it, as it holds shared ownership of all it touches. Then waits until its file is open,
// ending the process when it can't be read; false when a stop request came first. Opening a file
// can take as long as the file likes (a FIFO with no writer), so the feeder tells its outcome by a
// release of `stop`, and this one wait ends on either. The outcome's release is taken here, or,
// when a stop request's was taken first, stands in for it at the wait after "ready".
bool feed(const std::string& path, bool endless, sources::Stopped stopped, sources::Sink sink,
          const std::shared_ptr<StopSignal>& stop, sources::Clock::time_point start) {
  const auto opening = std::make_shared<Opening>();
  sources::pump(
      path, std::move(stopped), endless, std::move(sink),
      [opening, stop](const std::optional<std::string>& failure) {
        {
          std::lock_guard guard(opening->lock);
          opening->told = true;
          opening->failure = failure;
        }
        stop->release();
      },
      start)
      .detach();
  stop->acquire();
  bool told;
  std::optional<std::string> failure;
  {
    std::lock_guard guard(opening->lock);
    told = opening->told;
    failure = opening->failure;
  }
  if (!told) {
    stop->release();  // the stop request stays for the wait after "ready"
    return false;
  }
  if (failure) app::fail(*failure);
  return true;
}

}  // namespace

void record(const std::string& out, const std::optional<std::string>& input, bool call,
            const std::optional<std::string>& callInput) {
  // First of all, while this is the process's only thread: every thread started from here on
  // blocks the stop signals, and only the watch's takes them.
  const auto signals = SignalWatch::start();
  bool echoOn = true;
  try {
    echoOn = platform::echoCancellationOn();
  } catch (const platform::SettingError& error) {
    app::fail(error.what());
  }
  const auto micListener = speech::Listener::make(call ? std::optional<std::string>("mic") : std::nullopt);
  const auto callListener = call ? speech::Listener::make("call") : nullptr;

  // From here on the recording is under way: a stop signal, "stop" and the end of input stop it,
  // whatever blocks (a sound file that is a FIFO with no writer), and the events that can come
  // before "ready" (a level, a warning) come after this. Until here, a model's download, a signal
  // ends the process as usual. Commands sent earlier are read now, in order.
  const auto state = std::make_shared<Recording>();
  const auto stop = std::make_shared<StopSignal>(0);
  signals->stopWith(stop);
  startControlReader(STDIN_FILENO, state, stop);

  // Opening the output empties it: an output that is one of the inputs, by any path or link,
  // would destroy the sound it was to record.
  for (const auto* source : {&input, &callInput}) {
    std::error_code unknown;
    if (*source && std::filesystem::equivalent(out, **source, unknown))
      app::fail("The recording can't be written: it would overwrite the sound file it records from.");
  }
  if (const auto harm = harmOf(out)) app::fail("The recording can't be written: " + *harm + ".");

  // A limit on file sizes fails the write that passes it, as a full disk does, instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  std::shared_ptr<platform::SoundFileWriter> file;
  try {
    file = platform::createSoundFile(out, platform::SoundFileSettings{platform::fourCC("aac "), 16000, 1, 24000},
                                     app::workFormat());
  } catch (const platform::AudioError& error) {
    app::fail(std::string("The recording can't be written: ") + error.what());
  }

  micListener->prepare();
  if (callListener) callListener->prepare();

  // Two files are one timeline: their samples pair by their place in each.
  const bool oneTimeline = input.has_value() && callInput.has_value();
  const auto queue = call ? std::make_shared<sources::CallQueue>(oneTimeline) : nullptr;
  // The canceller's reference is the call's samples kept apart from the mix's queue, where a
  // stalled call thread would shift them late for good; with one timeline the queue gives each
  // stretch its own call samples, and they are the reference. Should no canceller be had, the
  // microphone is recorded as it comes. Two files pair by their samples: no lookahead there.
  std::shared_ptr<EchoFilter> echo;
  std::shared_ptr<EchoReference> reference;
  if (call && echoOn)
    if (auto canceller = platform::makeEchoCanceller(app::workRate())) {
      echo = std::make_shared<EchoFilter>(std::move(canceller),
                                          oneTimeline ? 0 : uint32_t(std::lround(kLiveLookahead * app::workRate())));
      if (!oneTimeline) reference = std::make_shared<EchoReference>(false, kLiveLookahead - kLivePairedLate);
    }
  const MicrophoneSink micSink{state, queue, callListener, file, micListener, echo, reference};
  const CallSink callSink{state, queue, reference};
  const auto engine = platform::makeInputEngine();
  const auto stopped = [state] { return state->stopped(); };

  // A call file first, each of its slices half a slice before the microphone file's of the same
  // stretch: the microphone takes the call samples of its stretch that have come, and a call
  // thread that runs late by less than that loses none. Both keep to the clock from one start, so
  // neither runs ahead of the other, as they did when each paused after its own work. A stop
  // request while a file is still opening leaves the sources that follow unstarted.
  const auto start = std::chrono::steady_clock::now();
  bool opened = true;
  if (callInput) opened = feed(*callInput, false, stopped, callSink, stop, start);

  std::function<void()> finishMicrophone, finishCall;
  const bool liveMicrophone = !input && opened;
  if (input) {
    if (opened) opened = feed(*input, true, stopped, micSink, stop, oneTimeline ? start + kCallLead : start);
  } else if (liveMicrophone) {
    finishMicrophone = startMicrophone(*engine, micSink);
  }

  std::unique_ptr<sources::CallTap> tap;
  if (opened && call && !callInput) tap = startCallTap(callSink, finishCall);

  micListener->start();
  if (callListener) callListener->start();

  app::Event ready{{"event", std::string("ready")}, {"locale", micListener->locale}, {"call", call}};
  app::emit(ready);

  stop->acquire();

  // What the devices heard before the stop is kept: the engine hands over the buffer it was
  // filling and the converters what they hold, all before the sinks start to drop what comes.
  if (liveMicrophone) {
    engine->stop();
    if (finishMicrophone) finishMicrophone();
    engine->removeTap();
  }
  if (tap) {
    tap->close();
    if (finishCall) finishCall();
  }
  state->setStopped(true);
  // No sink runs any more.
  micSink.finish();

  micListener->finish();
  if (callListener) callListener->finish();

  try {
    file->close();
  } catch (const std::exception&) {
    // Whatever reached the file stays there; nothing to report.
  }
  // The disk may refuse the file's last fragment first.
  warnOfFileFailure(*file);

  // What the file holds, so what it plays.
  const int64_t kept = std::max<int64_t>(0, state->frames.load(std::memory_order_relaxed) - file->framesLost());
  app::Event done{{"event", std::string("done")}, {"seconds", app::round2(double(kept) / app::workRate())}};
  if (call) done["callHeard"] = queue->peak() > 0.0005f;
  app::emit(done);
}

}  // namespace record
