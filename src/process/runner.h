// The one way the program starts child processes: argument vectors, no shell.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lumenary {

struct SpawnOptions {
  // Variables set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder of the child; the caller's when empty.
  std::string cwd;
};

struct CapturedOutput {
  // Exit code when the child exited normally; empty when a signal ended it.
  std::optional<int> exit_code;
  int term_signal = 0;
  std::string out;
  std::string err;

  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs argv[0] (an absolute or relative path, not searched on PATH) with standard input from
// /dev/null, captures standard output and error, and waits. A child that cannot be started
// (exec failures included) is an Io error with the system's text.
Result<CapturedOutput> run_captured(const std::vector<std::string>& argv, const SpawnOptions& options = {});

enum class ChildOutput { Inherit, Discard };

// Runs and waits; returns the exit code (or 128 + signal). Standard input is /dev/null.
Result<int> run_and_wait(const std::vector<std::string>& argv, ChildOutput output = ChildOutput::Discard,
                         const SpawnOptions& options = {});

// Starts a child in a new process group (its own pid as the group id) with its standard streams
// on /dev/null and does not wait for it; it is reaped in the background so no zombie remains.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace lumenary
