#include "process/stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>
#include <unordered_set>

#include "process/process_table.h"
#include "process/runner.h"

namespace lumenary {

namespace {

using namespace std::chrono_literals;

constexpr auto kGracePeriod = 2s;
constexpr auto kProbePause = 100ms;
constexpr auto kAfterKillPause = 150ms;

// Pid 0 and values beyond pid_t would address a whole process group, never one process.
bool signallable(uint32_t pid) {
  return pid != 0 && pid <= static_cast<uint32_t>(INT_MAX);
}

void send_signal(const Platform& platform, uint32_t pid, int sig) {
  if (!signallable(pid)) return;
  if (platform.is_macos()) {
    (void)run_and_wait({platform.tools.kill, sig == SIGKILL ? "-KILL" : "-TERM", std::to_string(pid)},
                       ChildOutput::Inherit);
  } else {
    (void)::kill(static_cast<pid_t>(pid), sig);
  }
}

bool still_exists(const Platform& platform, uint32_t pid) {
  if (!signallable(pid)) return false;
  if (platform.is_macos()) {
    auto code = run_and_wait({platform.tools.kill, "-0", std::to_string(pid)}, ChildOutput::Discard);
    return code && *code == 0;
  }
  return linux_process_alive(pid);
}

ProcessTable ranked_profile_processes(const Platform& platform, std::string_view data_dir, AppKind kind,
                                      const AppIdentity& identity) {
  ProcessTable found = find_profile_processes(read_process_table(platform), data_dir, kind, identity);
  std::stable_sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
    return kill_order_rank(a.command) < kill_order_rank(b.command);
  });
  return found;
}

}  // namespace

bool linux_process_alive(uint32_t pid) {
  if (!signallable(pid) || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no /proc to ask: the signal test decides
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return true;
  // "pid (comm) S ...": the state follows the last ')', as comm may hold parentheses.
  std::string_view stat(buf, static_cast<size_t>(n));
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

StopOutcome stop_profile_detailed(const Platform& platform, std::string_view data_dir, AppKind kind,
                                  const AppIdentity& identity) {
  StopOutcome outcome;
  invalidate_process_snapshot();
  ProcessTable found = ranked_profile_processes(platform, data_dir, kind, identity);
  if (found.empty()) return outcome;
  outcome.found = found.size();
  std::unordered_set<uint32_t> pids;
  for (const ProcessEntry& entry : found) pids.insert(entry.pid);

  for (const ProcessEntry& entry : found) send_signal(platform, entry.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kProbePause);
    ++outcome.probe_rounds;
    bool any_alive =
        std::any_of(pids.begin(), pids.end(), [&](uint32_t pid) { return still_exists(platform, pid); });
    if (!any_alive) {
      invalidate_process_snapshot();
      return outcome;
    }
  }

  outcome.forced = true;
  invalidate_process_snapshot();
  for (const ProcessEntry& entry : ranked_profile_processes(platform, data_dir, kind, identity)) {
    send_signal(platform, entry.pid, SIGKILL);
  }
  std::this_thread::sleep_for(kAfterKillPause);
  invalidate_process_snapshot();
  return outcome;
}

size_t stop_profile_processes(const Platform& platform, std::string_view data_dir, AppKind kind,
                              const AppIdentity& identity) {
  return stop_profile_detailed(platform, data_dir, kind, identity).found;
}

}  // namespace lumenary
