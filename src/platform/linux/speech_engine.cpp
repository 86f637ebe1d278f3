// The one place where the speech engine is chosen: PELLIX_LISTEN_ENGINE names it ("whisper" or
// "pocketsphinx"), PELLIX_LISTEN_MODEL the Whisper model (a model of the hub, or a folder) and
// PELLIX_LISTEN_WEIGHTS how its weights are held ("f32", "f16" or "int8"); all are read with the
// other settings (platform/settings.h).
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/hub/hub.h"
#include "platform/linux/pocketsphinx/pocketsphinx_engine.h"
#include "platform/linux/whisper/whisper_engine.h"
#include "platform/settings.h"
#include "platform/speech.h"

namespace speech {
namespace {

constexpr const char* kDefaultEngine = "whisper";
// The most accurate model whose two live listeners keep up on a 2-core machine and whose file
// mode is as fast as tiny's was at f32 (docs/architecture.md).
constexpr const char* kDefaultModel = "openai/whisper-base";

// Unset, the Whisper engine picks the model's default (whisper::defaultPrecision, whisper/model.cpp).
std::optional<whisper::Precision> weights() {
  const std::string value = platform::setting("PELLIX_LISTEN_WEIGHTS", "");
  if (value.empty()) return std::nullopt;
  if (value == "f32") return whisper::Precision::f32;
  if (value == "f16") return whisper::Precision::f16;
  if (value == "int8") return whisper::Precision::int8;
  throw SpeechError("PELLIX_LISTEN_WEIGHTS names no weight precision of this tool: \"" + platform::shortened(value) +
                    "\" (it takes \"f32\", \"f16\" or \"int8\").");
}

std::unique_ptr<SpeechEngine> chooseEngine() {
  const std::string engine = platform::setting("PELLIX_LISTEN_ENGINE", kDefaultEngine);
  const auto precision = weights();
  if (engine == "pocketsphinx") return pocketsphinx::makeEngine();
  if (engine == "whisper")
    return whisper_engine::makeEngine(platform::setting("PELLIX_LISTEN_MODEL", kDefaultModel), precision);
  throw SpeechError("PELLIX_LISTEN_ENGINE names no speech engine of this tool: \"" + platform::shortened(engine) +
                    "\" (it takes \"whisper\" or \"pocketsphinx\").");
}

}  // namespace

SpeechEngine& speechEngine() {
  static std::mutex mutex;
  static std::unique_ptr<SpeechEngine> engine;
  std::lock_guard lock(mutex);
  if (!engine) engine = chooseEngine();
  return *engine;
}

std::vector<std::filesystem::path> modelCaches() { return {hub::Settings::fromEnvironment().cache}; }

}  // namespace speech
