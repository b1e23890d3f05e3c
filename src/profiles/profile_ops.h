// The operations on the list of profiles: listing, creating, renaming, recolouring, reordering,
// deleting, and the reports on the whole installation.
#pragma once

#include <string>
#include <vector>

#include "app/app_ctx.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "store/app_kind.h"

namespace lumenary {

struct CreateArgs {
  AppKind kind;
  std::string name;
  ProfileColor color;
  bool import_default_data;
};

// Every profile with its running mark. A command of this process that holds the store for long
// does not hold up this read.
Result<OJson> list_profiles(AppCtx& ctx);
// The same list as compact JSON text.
Result<std::string> list_profiles_text(AppCtx& ctx);

// Makes the data folder (importing the kind's default data when asked, on the pool, between the
// "profile-import-busy" events) and saves the new profile; replies it.
Result<OJson> create_profile(AppCtx& ctx, const CreateArgs& args);

// The old wrapper goes once the new name is saved; the next launch writes a new one.
Result<OJson> rename_profile(AppCtx& ctx, const Uuid& id, const std::string& raw_name);

Result<OJson> update_profile_color(AppCtx& ctx, const Uuid& id, ProfileColor color);

// The kind's profiles first, in the given order (unknown, foreign and repeated ids ignored), then
// its unnamed ones in their order, then every other kind's.
Result<OJson> reorder_profiles(AppCtx& ctx, AppKind kind, const std::vector<Uuid>& ordered);

// Removes the profile and its wrapper and, when `wipe`, its data folder.
Result<OJson> delete_profile(AppCtx& ctx, const Uuid& id, bool wipe);

// {version, platform, the storage folders, profileCount, runningCount}.
Result<OJson> app_metadata_json(AppCtx& ctx);

// {metadata, installedApps, runningInstances (the official apps' processes only), profiles: each
// {id, name, isRunning, alsoUsingFolder: [{pid, command}]}, the processes that hold its folder
// without being the app's own}.
Result<OJson> diagnostics(AppCtx& ctx);

}  // namespace lumenary
