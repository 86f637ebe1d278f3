#pragma once
// The PocketSphinx speech engine: English (as "en_US") from a model on disk, nothing to download.

#include <filesystem>
#include <memory>

#include "platform/speech.h"

namespace pocketsphinx {

struct Options {
  // Holds en-us/ (the acoustic model), en-us.lm.bin and cmudict-en-us.dict, as Debian installs them.
  std::filesystem::path modelFolder = "/usr/share/pocketsphinx/model/en-us";
  // How long one decoder stream may run before it starts again at a silence.
  double streamRestartSeconds = 3600;
};

std::unique_ptr<speech::SpeechEngine> makeEngine();
std::unique_ptr<speech::SpeechEngine> makeEngine(const Options& options);

}  // namespace pocketsphinx
