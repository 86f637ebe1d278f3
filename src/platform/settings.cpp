/*
 * Settings are read from the environment on each call, with nothing cached, and a refused value is
 * quoted, shortened, in the error.
 */
#include "platform/settings.h"

#include <cstdlib>

namespace platform {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string shortened(std::string_view value) {
  constexpr std::size_t kShown = 100;
  std::size_t characters = 0, end = 0;
  // Characters, not bytes: the cut never splits a UTF-8 sequence.
  for (; end < value.size(); ++end) {
    // Continuation bytes (10xxxxxx) don't count. The loop stops at the first byte of character
    // 101, so `end` is the byte length of the first 100.
    if ((static_cast<unsigned char>(value[end]) & 0xc0) != 0x80 && characters++ == kShown) break;
  }
  if (end == value.size()) return std::string(value);
  return std::string(value.substr(0, end)) + "\u2026";
}

bool echoCancellationOn() {
  const std::string echo = setting("PELLIX_LISTEN_ECHO", "on");
  if (echo == "on") return true;
  if (echo == "off") return false;
  throw SettingError("PELLIX_LISTEN_ECHO can't be \"" + shortened(echo) + "\" (it takes \"on\" or \"off\").");
}

}  // namespace platform
