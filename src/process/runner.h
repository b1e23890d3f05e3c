// The one way the program starts child processes: argument vectors, no shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace lumenary {

// How long a waited-for child may run before it is killed: long enough for any tool the program
// drives, short enough that a hung one does not wedge a command holding the store lock.
inline constexpr std::chrono::milliseconds kChildTimeLimit{20000};
// Version probes and look-ups answer in well under a second; a tool that does not is broken.
inline constexpr std::chrono::milliseconds kProbeTimeLimit{5000};

// More than this on one captured stream is a runaway child, not an answer.
inline constexpr size_t kOutputLimit = 64u << 20;

struct SpawnOptions {
  // Variables set (or replaced) in the child's copy of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Working folder of the child; the caller's when empty.
  std::string cwd;
  // For run_captured and run_and_wait: when it has passed, the child's process group is killed
  // with SIGKILL and the run counts as failed. None only for a child that waits for the user.
  std::optional<std::chrono::milliseconds> time_limit = kChildTimeLimit;
};

struct CapturedOutput {
  // Exit code when the child exited normally; empty when a signal ended it.
  std::optional<int> exit_code;
  int term_signal = 0;
  // Ended by us: the time limit passed or a stream went beyond kOutputLimit. Its group was
  // killed; what it wrote until then is kept.
  bool cut_off = false;
  std::string out;
  std::string err;

  bool success() const { return !cut_off && exit_code && *exit_code == 0; }
};

// Runs argv[0] (an absolute or relative path, not searched on PATH) in a process group of its
// own, with standard input from /dev/null, captures standard output and error (through pipes
// no other child can inherit), and waits until both streams end and the child exits, or until
// the time limit. A child that cannot be started (exec failures included) is an Io error with
// the system's text.
Result<CapturedOutput> run_captured(const std::vector<std::string>& argv, const SpawnOptions& options = {});

enum class ChildOutput { Inherit, Discard };

// Runs and waits; returns the exit code (or 128 + signal; 128 + SIGKILL when the time limit
// ended it). Standard input is /dev/null. With Discard the child gets a process group of its own,
// killed as a whole at the time limit; with Inherit it stays in ours (it may write to our
// terminal) and only the child itself is killed.
Result<int> run_and_wait(const std::vector<std::string>& argv, ChildOutput output = ChildOutput::Discard,
                         const SpawnOptions& options = {});

// Starts a child in a new process group (its own pid as the group id) with its standard streams
// on /dev/null and does not wait for it; it is reaped in the background so no zombie remains.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// As spawn_detached; when the child ends, `on_exit` gets its exit code (128 + the signal when a
// signal ended it) on the thread that reaped it.
Result<pid_t> spawn_watched(const std::vector<std::string>& argv, const SpawnOptions& options,
                            std::function<void(int)> on_exit);

// The signal's name without "SIG" ("KILL" for SIGKILL); empty for a number that names none.
std::string_view signal_abbreviation(int sig);

}  // namespace lumenary
