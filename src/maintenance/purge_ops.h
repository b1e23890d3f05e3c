// The size and purge operations on profiles: what the maintenance commands run on the pool.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/platform.h"
#include "core/uuid.h"
#include "store/history.h"
#include "store/profile_store.h"

namespace lumenary {

// Each of these acts only on a data folder that is its profile's own (open_own_data_folder) and
// refuses any other.

// {total, purgeable, totalDisplay, purgeableDisplay}. The store lock is held only to copy the
// list.
Result<OJson> profile_data_size(ProfileStore& store, const Uuid& id);

// {bytesFreed, profileName}; refuses a running profile.
Result<OJson> purge_profile_cache(ProfileStore& store, HistoryLog& history, const Platform& platform,
                                  const Uuid& id);

// {bytesFreed, purged, skippedRunning, skipped} over every profile in list order. skippedRunning
// names the running profiles; skipped lists every profile left alone as {id, name, reason}, the
// reason "running", "outside" (a data folder that is not the profile's own below Lumenary's
// profiles folder) or "failed" (the folder could not be read or emptied).
Result<OJson> purge_all_caches(ProfileStore& store, HistoryLog& history, const Platform& platform);

// Waits 300 ms, purges without a running check and, when something was freed, writes the
// history entry. Returns the bytes freed (0 when nothing was or the purge failed).
uint64_t auto_purge_after_stop(HistoryLog& history, ProfileStore& store, const Uuid& id,
                               const std::string& profile_name, const std::string& data_dir);

}  // namespace lumenary
