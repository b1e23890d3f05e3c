// Stopping the processes of one profile: SIGTERM in rank order, a grace period, then SIGKILL.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/platform.h"
#include "process/process_table.h"
#include "store/app_kind.h"

namespace lumenary {

struct StopOutcome {
  size_t found = 0;      // processes of the first scan
  int probe_rounds = 0;  // liveness rounds during the grace period
  bool forced = false;   // the grace period ran out and SIGKILL followed
};

// `identity` adds the located desktop app's own marks (Linux install folder, AppImage mount) to
// the rules that tell the app's processes apart. Never fails; leaves the snapshot cache empty.
StopOutcome stop_profile_detailed(const Platform& platform, std::string_view data_dir, AppKind kind,
                                  const AppIdentity& identity = {});
// The count of the first scan.
size_t stop_profile_processes(const Platform& platform, std::string_view data_dir, AppKind kind,
                              const AppIdentity& identity = {});

}  // namespace lumenary
