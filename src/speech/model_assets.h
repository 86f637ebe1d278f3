#pragma once
#include <string>

#include "platform/speech.h"

namespace speech {

// The word by which the check mode names a model's state.
std::string assetWord(AssetStatus status);

// Returns once the transcriber's speech model is installed, downloading it first with
// "downloading" events when it is missing. Ends the process with an error event when it can't.
void ensureAssets(const std::shared_ptr<Transcriber>& transcriber);

}  // namespace speech
