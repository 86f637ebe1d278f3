#include "speech/listener.h"

#include <exception>

#include "process/event_stream.h"
#include "process/globals.h"
#include "speech/buffer_conversion.h"
#include "speech/model_assets.h"
#include "speech/results_reader.h"
#include "speech/transcriber_setup.h"

namespace speech {

Listener::Listener(std::optional<std::string> source, std::string locale, std::shared_ptr<Transcriber> transcriber,
                   std::shared_ptr<Analyzer> analyzer, platform::AudioFormat format,
                   std::unique_ptr<platform::AudioConverter> toAnalyzer)
    : source(std::move(source)),
      locale(std::move(locale)),
      transcriber(std::move(transcriber)),
      analyzer(std::move(analyzer)),
      format(format),
      toAnalyzer(std::move(toAnalyzer)),
      queue(std::make_shared<InputSequence>()) {}

std::shared_ptr<Listener> Listener::make(std::optional<std::string> source) {
  auto [transcriber, locale] = makeTranscriber(true);
  ensureAssets(transcriber);
  SpeechEngine& engine = speechEngine();
  const platform::AudioFormat format = engine.bestAvailableAudioFormat({transcriber}).value_or(app::workFormat());
  auto toAnalyzer = platform::makeConverter(app::workFormat(), format);
  if (!toAnalyzer) app::fail("Pellix can't convert this sound.");
  std::shared_ptr<Analyzer> analyzer = engine.makeAnalyzer({transcriber});
  return std::shared_ptr<Listener>(new Listener(std::move(source), std::move(locale), std::move(transcriber),
                                                std::move(analyzer), format, std::move(toAnalyzer)));
}

void Listener::prepare() {
  try {
    analyzer->prepareToAnalyze(format);
  } catch (const std::exception& error) {
    app::fail(std::string("Speech couldn't start: ") + error.what());
  }
  reader = readResults(transcriber, source);
}

void Listener::start() {
  // The thread holds the analyzer and the queue, not the listener.
  analyzing = std::jthread([analyzer = analyzer, queue = queue] {
    std::optional<std::string> failure;
    try {
      analyzer->start(*queue);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // The analysis was the queue's only reader: what it holds and whatever is heard later is dropped,
    // or a long recording after a failure would keep all of its sound.
    queue->abandon();
    if (failure) app::emit({{"event", std::string("error")}, {"message", "Speech stopped: " + *failure}});
  });
}

void Listener::hear(const platform::PCMBuffer& buffer) {
  auto converted = convert(buffer, *toAnalyzer);
  if (!converted) return;
  // Discarded by the queue once `finish` has begun.
  queue->push(AnalyzerInput(std::shared_ptr<const platform::PCMBuffer>(std::move(converted))));
}

void Listener::finish() {
  // Nothing is heard any more: what the converter holds is the end of the sound.
  if (auto rest = convertRest(*toAnalyzer))
    queue->push(AnalyzerInput(std::shared_ptr<const platform::PCMBuffer>(std::move(rest))));
  queue->finish();
  if (analyzing && analyzing->joinable()) analyzing->join();
  try {
    analyzer->finalizeAndFinishThroughEndOfInput();
  } catch (...) {
    // The reader still ends with the results; nothing to report.
  }
  if (reader && reader->joinable()) reader->join();
}

}  // namespace speech
