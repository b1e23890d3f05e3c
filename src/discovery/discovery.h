// Finding the official apps and command-line tools the user installed.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "platform/platform.h"
#include "store/app_kind.h"

namespace lumenary {

struct InstalledApp {
  AppKind kind = AppKind::Claude;
  std::string app_path;
  std::string executable_path;
  std::optional<std::string> version;

  bool operator==(const InstalledApp&) const = default;
};
OJson installed_app_json(const InstalledApp& app);

// Never fails: every problem only makes a candidate fail.
std::optional<InstalledApp> locate_installed_app(const Platform& platform, AppKind kind);
// OfficialAppMissing / CliBinaryMissing when not found.
Result<InstalledApp> require_installed_app(const Platform& platform, AppKind kind);

}  // namespace lumenary
