#pragma once
#include <string>

namespace app {

// Transcribes a sound file from start to end: "ready", its "text" events, "done" with its length.
void transcribeFile(const std::string& path);

}  // namespace app
