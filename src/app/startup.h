// Brings the core up the same way for every front door.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "app/app_ctx.h"

namespace lumenary {

// Migrates legacy data, resolves the paths, creates the folders, opens the store and loads
// the preferences. On failure: the fatal start-up message to print before exiting.
std::variant<std::unique_ptr<AppCtx>, std::string> start_core(Platform platform, ShellPort& shell);

}  // namespace lumenary
