#pragma once
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/speech.h"

namespace speech {

// Starts reporting every result of the transcriber as a "text" event, tagged with `source` when
// given; the thread ends when the results end (after one "Speech stopped: " error if they throw).
// Join it to know that every result has been reported.
std::jthread readResults(std::shared_ptr<Transcriber> transcriber, std::optional<std::string> source);

}  // namespace speech
