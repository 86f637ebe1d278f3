#pragma once
// The PocketSphinx speech engine: English (as "en_US") from a model on disk, nothing to download.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/speech.h"

namespace pocketsphinx {

struct Options {
  // Holds en-us/ (the acoustic model), en-us.lm.bin and cmudict-en-us.dict, as Debian installs them.
  std::filesystem::path modelFolder = "/usr/share/pocketsphinx/model/en-us";
  // How long one decoder stream may run before it starts again at a silence.
  double streamRestartSeconds = 3600;
  // Decoders that share out a file: 0 for one per core this process may use. With one, the file
  // goes through a single decoder exactly as pocketsphinx_continuous takes it.
  size_t decoders = 0;
  // For tests: the length a piece of a shared-out file grows to before it ends at the next end of
  // an utterance (0: chosen from the file's length), and a call on the decoder's thread once a
  // piece's words are all out of its decoder, before they are passed on.
  double pieceSeconds = 0;
  std::function<void(size_t piece)> pieceDecoded = {};
};

std::unique_ptr<speech::SpeechEngine> makeEngine();
std::unique_ptr<speech::SpeechEngine> makeEngine(const Options& options);

}  // namespace pocketsphinx
