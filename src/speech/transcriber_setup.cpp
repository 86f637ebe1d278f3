/*
 * Checks the engine, then the locale, and only then builds the transcriber. app::fail ends the
 * process, so the code after each check relies on it having passed, as where the locale is
 * dereferenced.
 */
#include "speech/transcriber_setup.h"

#include "process/event_stream.h"
#include "process/globals.h"

namespace speech {

std::pair<std::shared_ptr<Transcriber>, std::string> makeTranscriber(bool live) {
  auto& engine = speechEngine();
  if (!engine.isAvailable()) app::fail("This computer can't turn speech into text on the device.");
  const auto locale = engine.supportedLocale(app::wantedLocale());
  if (!locale) app::fail("The speech model can't transcribe " + app::wantedLocale() + ".");

  ReportingOptions reporting;
  if (live) reporting = {.volatileResults = true, .fastResults = true};
  // Set only when no --locale was given, so a language the user chose stays fixed.
  reporting.spokenLanguage = !app::option("--locale");
  auto transcriber = engine.makeTranscriber(*locale, reporting, AttributeOptions{.audioTimeRange = true});
  return {std::move(transcriber), *locale};
}

}  // namespace speech
