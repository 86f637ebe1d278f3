#pragma once
// Test helper: starts a program as the tool's parent does: its standard input and output (and its
// standard error, when given) on pipe ends of the caller's, and the signals as a fresh parent
// leaves them (every one at its default, none blocked), whatever the test runner changed.

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

namespace testing_support {

// The child's process id; -1 when it can't start. `error` < 0 leaves standard error as it is.
inline pid_t spawnOnPipes(char* const argv[], char* const envp[], int input, int output, int error = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (error >= 0) posix_spawn_file_actions_adddup2(&actions, error, STDERR_FILENO);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigfillset(&defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

}  // namespace testing_support
