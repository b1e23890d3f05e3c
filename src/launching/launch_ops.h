// Starting a profile's app or tool isolated in its data folder, and the official app alone.
#pragma once

#include <optional>
#include <string>

#include "app/app_ctx.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "store/app_kind.h"

namespace lumenary {

// Writes the profile's wrapper and opens it (starting the app directly when the wrapper cannot
// be written), records the launch and replies {info, wrapperPath, profile, alreadyRunning}. An
// empty working folder is the same as none; a command-line profile remembers the folder it was
// started in as its lastFolder.
Result<OJson> perform_launch(AppCtx& ctx, const Uuid& id, const std::optional<std::string>& working_dir);

// Opens the kind's official app or tool with its own default data; replies its InstalledApp.
Result<OJson> launch_official(AppCtx& ctx, AppKind kind);

// Stops the profile as stop_profile_unlocked does (no history entry, no purge), then launches
// it as perform_launch does.
Result<OJson> restart_profile(AppCtx& ctx, const Uuid& id, const std::optional<std::string>& working_dir);

}  // namespace lumenary
