/*
 * Runs ToolPaths' kill tool as a waited-for child to signal or probe a pid; any signal but SIGKILL
 * goes as -TERM.
 */
#include <signal.h>

#include <string>

#include "process/runner.h"
#include "process/signals.h"

namespace lumenary::on_macos {

void send_signal(const ToolPaths& tools, uint32_t pid, int sig) {
  (void)run_and_wait({tools.kill, sig == SIGKILL ? "-KILL" : "-TERM", std::to_string(pid)},
                     ChildOutput::Inherit);
}

bool process_exists(const ToolPaths& tools, uint32_t pid) {
  // No exit code, or a nonzero one, counts as not running.
  auto code = run_and_wait({tools.kill, "-0", std::to_string(pid)}, ChildOutput::Discard);
  return code && *code == 0;
}

}  // namespace lumenary::on_macos
