#pragma once

namespace app {

// Sets the globals, runs the mode the arguments name and ends the process: status 0 after the
// mode, 1 after a fatal error.
[[noreturn]] void run(int argc, char** argv);

}  // namespace app
