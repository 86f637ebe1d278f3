#pragma once
#include <memory>
#include <string>
#include <utility>

#include "platform/speech.h"

namespace speech {

// A transcriber for the wanted locale, live or for files, with the supported locale it transcribes.
// Ends the process with an error event when this machine or this locale can't be transcribed.
std::pair<std::shared_ptr<Transcriber>, std::string> makeTranscriber(bool live);

}  // namespace speech
