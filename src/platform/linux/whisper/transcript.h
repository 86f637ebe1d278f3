#pragma once

#include "model.h"

#include <span>
#include <string>
#include <vector>

namespace whisper {

// The language token for options.language; throws std::invalid_argument for a code the
// model does not know.
int languageTokenOf(const Model& model, const std::string& language);

// A segment's text as the model wrote it, without the one space Whisper puts before words.
std::string segmentText(const Tokenizer& tokenizer, std::span<const int> tokens);

}  // namespace whisper
