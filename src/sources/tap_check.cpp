#include "sources/tap_check.h"

#include "process/event_stream.h"
#include "sources/call_tap.h"

namespace sources {

void tapCheck() {
  std::unique_ptr<CallTap> tap;
  try {
    tap = CallTap::open();
  } catch (const std::exception& error) {  // a TapError's what() is its message
    app::emit({{"event", std::string("status")}, {"call", false}, {"message", std::string(error.what())}});
    return;
  }
  // Reported before the clean-up, which can't fail.
  app::emit({{"event", std::string("status")},
             {"call", true},
             {"rate", tap->format.sampleRate},
             {"channels", int64_t(tap->format.channelCount)}});
  tap->close();
}

}  // namespace sources
