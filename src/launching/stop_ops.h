// Stopping a profile's processes, for the stop and the restart alike.
#pragma once

#include <cstddef>
#include <string>

#include "app/app_ctx.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"

namespace lumenary {

struct StoppedProfile {
  std::string name;
  std::string data_dir;
  size_t count = 0;  // processes of the first scan
};

// Looks the profile up under the store lock, then stops its processes with the lock released:
// the grace period never holds other commands (and other Lumenary processes) off the store.
// Writes no history and starts no purge.
Result<StoppedProfile> stop_profile_unlocked(AppCtx& ctx, const Uuid& id);

// Stops the profile, records the stop and, when the preferences ask for it, queues the purge of
// its caches; replies the count of processes found.
Result<OJson> stop_profile(AppCtx& ctx, const Uuid& id);

// Queues the purge of the profile's caches on ctx.pool, 300 ms from now; the caller does not
// wait. What it frees is written to the history and sent as the "cache-purged" event.
void schedule_auto_purge_after_stop(AppCtx& ctx, const Uuid& id, const std::string& profile_name,
                                    const std::string& data_dir);

}  // namespace lumenary
