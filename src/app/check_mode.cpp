/*
 * Answers with exactly one "status" event whichever way it goes: an unavailable engine gives no
 * locale, an unsupported locale is echoed as it was asked for, and a supported one is given as the
 * engine resolved it.
 */
#include "app/check_mode.h"

#include "process/event_stream.h"
#include "process/globals.h"
#include "speech/model_assets.h"

namespace app {

void check() {
  auto& engine = speech::speechEngine();
  const std::string status = "status";
  if (!engine.isAvailable()) {
    emit({{"event", status}, {"available", false}});
    return;
  }
  const auto locale = engine.supportedLocale(wantedLocale());
  if (!locale) {
    emit({{"event", status}, {"available", false}, {"locale", wantedLocale()}});
    return;
  }
  // Asset status belongs to a transcriber, so one is made just to ask; no sound is analysed.
  const auto transcriber = engine.makePresetTranscriber(*locale);
  const auto assets = engine.status({transcriber});
  emit({{"event", status},
        {"available", assets != speech::AssetStatus::unsupported},
        {"locale", *locale},
        {"assets", speech::assetWord(assets)}});
}

}  // namespace app
