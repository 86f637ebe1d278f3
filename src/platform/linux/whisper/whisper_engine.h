#pragma once
// The speech engine that runs Whisper models, from a folder or from the model hub's cache.

#include <memory>
#include <optional>
#include <string>

#include "model.h"
#include "platform/speech.h"

namespace whisper_engine {

// `model` is a folder holding a model's files, or a model of the hub ("openai/whisper-base"),
// its weights held at `precision` once loaded (none: the model's default). Throws
// speech::SpeechError when the setting can't name a usable model.
std::unique_ptr<speech::SpeechEngine> makeEngine(const std::string& model, std::optional<whisper::Precision> precision);

}  // namespace whisper_engine
