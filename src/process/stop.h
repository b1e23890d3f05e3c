// Stopping the processes of one profile: SIGTERM in rank order, a grace period, then SIGKILL.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/platform.h"
#include "store/app_kind.h"

namespace lumenary {

// Returns how many processes the first scan found. Never fails; leaves the snapshot cache empty.
size_t stop_profile_processes(const Platform& platform, std::string_view data_dir, AppKind kind);

}  // namespace lumenary
