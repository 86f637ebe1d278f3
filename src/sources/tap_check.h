#pragma once
// The tap-check mode: whether the computer's own sound can be captured, and in which format.

namespace sources {

// Opens and closes the system-sound tap and reports one "status" event; never throws.
void tapCheck();

}  // namespace sources
