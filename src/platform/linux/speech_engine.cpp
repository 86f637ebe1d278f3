// The one place where the speech engine is chosen, from PELLIX_LISTEN_ENGINE.
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/pocketsphinx/pocketsphinx_engine.h"
#include "platform/speech.h"

namespace speech {
namespace {

std::unique_ptr<SpeechEngine> chooseEngine() {
  const char* setting = std::getenv("PELLIX_LISTEN_ENGINE");
  const std::string name = setting != nullptr ? setting : "";
  if (name.empty() || name == "pocketsphinx") return pocketsphinx::makeEngine();
  throw SpeechError("PELLIX_LISTEN_ENGINE names no speech engine of this tool: \"" + name +
                    "\" (it takes \"pocketsphinx\").");
}

}  // namespace

SpeechEngine& speechEngine() {
  static std::mutex mutex;
  static std::unique_ptr<SpeechEngine> engine;
  std::lock_guard lock(mutex);
  if (!engine) engine = chooseEngine();
  return *engine;
}

}  // namespace speech
