#pragma once
#include <optional>
#include <string>

namespace record {

// Records the microphone (or the `input` file standing in for it), with `call` also the computer's
// own sound (or the `callInput` file), into an AAC file at `out`, transcribing each source live,
// until "stop", the end of standard input or SIGTERM. Returns after the "done" event; ends the
// process with an error event when the recording can't be made.
void record(const std::string& out, const std::optional<std::string>& input, bool call,
            const std::optional<std::string>& callInput);

}  // namespace record
