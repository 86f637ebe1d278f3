/*
 * Turns a transcriber's results into events on a thread of their own. The loop runs until pop
 * gives nothing or throws, and either way the thread then ends. The thread holds its own share of
 * the transcriber and its own source string.
 */
#include "speech/results_reader.h"

#include "process/event_stream.h"

namespace speech {

std::jthread readResults(std::shared_ptr<Transcriber> transcriber, std::optional<std::string> source) {
  return std::jthread([transcriber = std::move(transcriber), source = std::move(source)] {
    try {
      while (auto result = transcriber->results().pop()) {
        app::Event event{{"event", std::string("text")},
                         {"final", result->isFinal},
                         {"start", app::round2(result->range.start)},
                         {"end", app::round2(result->range.end())},
                         {"text", result->text}};
        // Without a source the key is left out altogether, not sent empty.
        if (source) event["source"] = *source;
        app::emit(event);
      }
    } catch (const std::exception& error) {
      app::emit({{"event", std::string("error")}, {"message", std::string("Speech stopped: ") + error.what()}});
    }
  });
}

}  // namespace speech
