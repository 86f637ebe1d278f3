/*
 * Runs one transcription in a fixed order: open the file, prepare the model, start the results
 * thread, feed the analyzer, then wait for that thread before reporting the end. Every failure
 * caught here goes to `fail`, which ends the process, so no later step sees a half-made state.
 */
#include "app/file_mode.h"

#include <thread>

#include "platform/audio.h"
#include "process/event_stream.h"
#include "speech/model_assets.h"
#include "speech/results_reader.h"
#include "speech/transcriber_setup.h"

namespace app {

void transcribeFile(const std::string& path) {
  std::unique_ptr<platform::SoundFileReader> file;
  try {
    // Opened before the model is prepared, so a bad path fails first.
    file = platform::openSoundFile(path);
  } catch (const std::exception& error) {
    fail(std::string("This sound file can't be read: ") + error.what());
  }

  const auto [transcriber, locale] = speech::makeTranscriber(false);
  speech::ensureAssets(transcriber);
  emit({{"event", std::string("ready")}, {"locale", locale}});

  const auto analyzer = speech::speechEngine().makeAnalyzer({transcriber});
  std::jthread reader = speech::readResults(transcriber, std::nullopt);

  std::optional<double> last;
  try {
    last = analyzer->analyzeSequence(*file);
  } catch (const std::exception& error) {
    fail(std::string("Speech stopped: ") + error.what());
  }
  if (last) {
    try {
      analyzer->finalizeAndFinish(*last);
    } catch (const std::exception& error) {
      fail(std::string("Speech stopped: ") + error.what());
    }
  } else {
    // No last time came back, so there is no point to finalize up to.
    analyzer->cancelAndFinishNow();
  }
  // "done" must follow the results thread's last event.
  reader.join();

  const double rate = file->processingFormat().sampleRate;
  emit({{"event", std::string("done")}, {"seconds", round2(double(file->length()) / rate)}});
}

}  // namespace app
