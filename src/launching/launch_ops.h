// Starting a profile's app or tool isolated in its data folder, and the official app alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Records a launch the caller made itself (a command line that runs the profile's tool in its own
// terminal): the launch time, the history entry and the last launched profile, as perform_launch
// does. Replies the profile.
Result<OJson> record_launch(AppCtx& ctx, const Uuid& id);

// Opens the kind's official app or tool with its own default data; replies its InstalledApp.
Result<OJson> launch_official(AppCtx& ctx, AppKind kind);

// Stops the profile as stop_profile_unlocked does (no history entry, no purge), then launches
// it as perform_launch does.
Result<OJson> restart_profile(AppCtx& ctx, const Uuid& id, const std::optional<std::string>& working_dir);

// Makes ready to run a program in the current terminal with the profile's isolation: creates its
// folders and replies {profile, argv, environment}. `command` absent: the profile's own tool (a
// desktop kind with its data folder and window class, as a launch starts it). An empty `command`: only the
// environment. `environment` holds the isolation variable and LUMENARY_PROFILE. When `record_launch`, it
// counts as a launch (last launch time, history), as the caller is about to become that program.
Result<OJson> prepare_exec(AppCtx& ctx, const Uuid& id,
                           const std::optional<std::vector<std::string>>& command, bool record_launch);

}  // namespace lumenary
