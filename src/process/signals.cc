/*
 * Turns away pids that could not name a single process before either call, so such a pid is never
 * signalled and never reported as existing. Everything else goes to the macOS or Linux
 * implementation that the platform picks, and the macOS one is also given the tool paths.
 */
#include "process/signals.h"

#include <climits>

namespace lumenary {

namespace {

bool signallable(uint32_t pid) {
  return pid != 0 && pid <= static_cast<uint32_t>(INT_MAX);
}

}  // namespace

void send_signal(const Platform& platform, uint32_t pid, int sig) {
  if (!signallable(pid)) return;
  if (platform.is_macos()) return on_macos::send_signal(platform.tools, pid, sig);
  on_linux::send_signal(pid, sig);
}

bool process_exists(const Platform& platform, uint32_t pid) {
  if (!signallable(pid)) return false;
  return platform.is_macos() ? on_macos::process_exists(platform.tools, pid) : on_linux::process_exists(pid);
}

}  // namespace lumenary
