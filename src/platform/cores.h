#pragma once
// How many cores the engines spread their work over.

namespace platform {

// The cores this process may run on, which a container or taskset may make fewer than the
// machine's; the machine's count when that can't be learnt; at least 1.
int usableCores();

}  // namespace platform
