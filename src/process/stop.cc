/*
 * Stops one profile's processes. It scans them, orders them by kill_order_rank, sends each
 * SIGTERM, then probes their pids every 100 ms for up to 2 s. If all are gone, it returns early.
 * Otherwise it rescans, sends SIGKILL to whatever matches then, and pauses briefly. The process
 * snapshot cache is cleared before each scan and on every non-empty exit, so later readers see
 * fresh state.
 */
#include "process/stop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>

#include "process/process_table.h"
#include "process/runner.h"
#include "process/signals.h"

namespace lumenary {

namespace {

using namespace std::chrono_literals;

// At most about twenty probe rounds; the last can end one pause past the deadline.
constexpr auto kGracePeriod = 2s;
constexpr auto kProbePause = 100ms;
constexpr auto kAfterKillPause = 150ms;

ProcessTable ranked_profile_processes(const Platform& platform, std::string_view data_dir, AppKind kind,
                                      const AppIdentity& identity) {
  ProcessTable found = find_profile_processes(read_process_table(platform), data_dir, kind, identity);
  // stable_sort keeps the scan's order among entries of equal rank.
  std::stable_sort(found.begin(), found.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
    return kill_order_rank(a.command) < kill_order_rank(b.command);
  });
  return found;
}

}  // namespace

StopOutcome stop_profile_detailed(const Platform& platform, std::string_view data_dir, AppKind kind,
                                  const AppIdentity& identity) {
  StopOutcome outcome;
  // Cleared first so this scan reads the live table, not a cached one.
  invalidate_process_snapshot();
  ProcessTable found = ranked_profile_processes(platform, data_dir, kind, identity);
  if (found.empty()) return outcome;
  outcome.found = found.size();
  std::unordered_set<uint32_t> pids;
  for (const ProcessEntry& entry : found) pids.insert(entry.pid);

  // Probing uses only the first scan's pids, so a process started later does not prolong the wait.
  for (const ProcessEntry& entry : found) send_signal(platform, entry.pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kProbePause);
    ++outcome.probe_rounds;
    bool any_alive =
        std::any_of(pids.begin(), pids.end(), [&](uint32_t pid) { return process_exists(platform, pid); });
    if (!any_alive) {
      invalidate_process_snapshot();
      return outcome;
    }
  }

  outcome.forced = true;
  invalidate_process_snapshot();
  // A fresh scan, so SIGKILL also reaches processes that appeared during the grace period.
  for (const ProcessEntry& entry : ranked_profile_processes(platform, data_dir, kind, identity)) {
    send_signal(platform, entry.pid, SIGKILL);
  }
  // No liveness check follows SIGKILL; forced stays true whatever happens.
  std::this_thread::sleep_for(kAfterKillPause);
  invalidate_process_snapshot();
  return outcome;
}

size_t stop_profile_processes(const Platform& platform, std::string_view data_dir, AppKind kind,
                              const AppIdentity& identity) {
  return stop_profile_detailed(platform, data_dir, kind, identity).found;
}

}  // namespace lumenary
