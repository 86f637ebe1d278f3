#include "platform/settings.h"

#include <cstdlib>

namespace platform {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

bool echoCancellationOn() {
  const std::string echo = setting("PELLIX_LISTEN_ECHO", "on");
  if (echo == "on") return true;
  if (echo == "off") return false;
  throw SettingError("PELLIX_LISTEN_ECHO can't be \"" + echo + "\" (it takes \"on\" or \"off\").");
}

}  // namespace platform
