/*
 * One static holds the process-wide values; replacing them takes no lock, so it must come before
 * other threads read them.
 */
#include "process/globals.h"

#include <algorithm>

namespace app {
namespace {

Globals& storage() {
  static Globals values;
  return values;
}

}  // namespace

std::mutex& outLock() {
  static std::mutex lock;
  return lock;
}

const Globals& globals() { return storage(); }

void setGlobals(Globals values) { storage() = std::move(values); }

std::optional<std::string> option(const std::string& name) {
  const auto& args = globals().args;
  const auto found = std::find(args.begin(), args.end(), name);
  // The next argument is taken whatever it is: with "--a" "--b", asking for "--a" gives "--b".
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return *(found + 1);
}

bool flag(const std::string& name) {
  const auto& args = globals().args;
  return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace app
