// The background purge a stop schedules.
#pragma once

#include <string>

#include "app/app_ctx.h"

namespace lumenary {

// Queues the purge of the profile's caches on ctx.pool, 300 ms from now; the caller does not
// wait. What it frees is written to the history and sent as the "cache-purged" event.
void schedule_auto_purge_after_stop(AppCtx& ctx, const std::string& profile_name,
                                    const std::string& data_dir);

}  // namespace lumenary
