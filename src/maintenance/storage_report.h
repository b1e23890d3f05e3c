// Where the program's disk space goes: every profile's data folder and every backup.
#pragma once

#include "app/app_ctx.h"
#include "core/error.h"
#include "core/json.h"

namespace lumenary {

// {profiles: [{id, name, kind, color, running, total, purgeable}] in list order,
//  backups: [{name, kind, profileId, profileName, orphan, date, size, path}] largest first,
//  profilesTotal, purgeableTotal, backupsTotal, total}. `orphan` marks a backup whose profile no
// longer exists. Sends progress events ("storage": folders measured of all, bytes so far) and
// stops with "cancelled" when asked.
Result<OJson> storage_report(AppCtx& ctx);

}  // namespace lumenary
