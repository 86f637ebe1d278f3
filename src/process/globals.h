#pragma once
// The process-wide values, each set once before any mode runs and only read afterwards.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace app {

// Guards standard output: every event line is written under it.
std::mutex& outLock();

struct Globals {
  std::vector<std::string> args;  // after the program name, with the mode word removed
  std::string mode;
  std::string wantedLocale;
  double workRate = 16000;
  platform::AudioFormat workFormat{16000, 1};
};

// Set once by the entry routine.
const Globals& globals();
void setGlobals(Globals values);

inline const platform::AudioFormat& workFormat() { return globals().workFormat; }
inline double workRate() { return globals().workRate; }
inline const std::string& wantedLocale() { return globals().wantedLocale; }

// The value right after the first argument equal to `name`; none when absent or last.
std::optional<std::string> option(const std::string& name);
// Whether any argument equals `name`.
bool flag(const std::string& name);

}  // namespace app
