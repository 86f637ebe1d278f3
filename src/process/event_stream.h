#pragma once
// The tool's one channel to its parent: JSON objects, one per line, on standard output.

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace app {

// A value of an event: a string, a boolean, a number or an integer.
using EventValue = std::variant<std::string, bool, double, int64_t>;
// Keys sorted as the line writes them; always holds "event".
using Event = std::map<std::string, EventValue>;

// The line of an event: compact JSON, keys sorted, UTF-8 as is (bytes that are not UTF-8 as U+FFFD),
// "/" escaped, no line feed. False (and `line` untouched) when the event can't be written: a number
// that is not finite.
bool serialise(const Event& event, std::string& line);

// Queues the event's line for the event stream's own writer thread and returns at once: no caller
// ever waits for the parent to read. Lines go out whole, with their line feed, in the order queued.
// While the writer is backed up (the parent not reading), `level` lines are dropped; no other
// event ever is.
void emit(const Event& event);

// Waits until every line queued so far has been written (or found unwritable): for a mode's end.
void flushEvents();

// Reports a fatal error and ends the process with status 1: the error's line is written first,
// waiting for it a bounded time only.
[[noreturn]] void fail(const std::string& message);

// Two decimals, halves away from zero; 0 for a value that is not finite.
double round2(double x);

}  // namespace app
