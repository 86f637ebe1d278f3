#pragma once
// The tool's own settings come from the environment, through here: PELLIX_LISTEN_ENGINE,
// PELLIX_LISTEN_MODEL and PELLIX_LISTEN_WEIGHTS (read where the engine is chosen,
// platform/linux/speech_engine.cpp) and PELLIX_LISTEN_ECHO.

#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A setting that takes none of its values; what() is the message shown to the user.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The variable's value; `fallback` when it is unset or empty.
std::string setting(const char* name, const char* fallback);

// A value as an error shows it: its first 100 characters, and "…" when there are more (a
// variable may hold megabytes, and an error is one line).
std::string shortened(std::string_view value);

// PELLIX_LISTEN_ECHO: "on" (the default) cancels the call's echo in the microphone while call
// audio is recorded, "off" keeps the raw microphone. Throws SettingError for any other value.
bool echoCancellationOn();

}  // namespace platform
