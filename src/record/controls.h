#pragma once
// The controls of a running recording: one-word commands on standard input ("pause", "resume",
// "stop"; the end of input stops too) and SIGTERM, each ending in a release of the stop signal
// that the record mode waits for.

#include <cstddef>
#include <memory>
#include <semaphore>
#include <string_view>

#include "record/recording.h"

namespace record {

// Released once per stop request; the record mode acquires it once.
using StopSignal = std::counting_semaphore<>;

// The longest line, without its line end, that can be a command; longer ones are dropped unread.
inline constexpr std::size_t kLongestControlLine = 4096;

// A command line without the white space at its ends: tab and the Unicode space separators.
std::string_view trimmed(std::string_view line);

// Starts the control reader on `fd` (standard input in the tool). It reads lines until "stop" or the
// end of input, releases `stop` once and ends. Never joined: it may still be blocked in its read
// when the process exits.
void startControlReader(int fd, std::shared_ptr<Recording> state, std::shared_ptr<StopSignal> stop);

// From now on SIGTERM releases `stop` instead of ending the process; until this call it keeps its
// default action. Call once per process.
void stopOnTermination(std::shared_ptr<StopSignal> stop);

}  // namespace record
