// Every path the program owns, derived once from the home folder.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/platform.h"
#include "store/app_kind.h"

namespace lumenary {

// HOME when set and not empty, else the account database's home folder, else "/".
fs::path resolve_home();
// The same without the final fallback: nullopt when neither gives a folder.
std::optional<fs::path> lookup_home();

struct StoragePaths {
  Flavor flavor = Platform::host_flavor();
  fs::path home;
  // macOS: home/Library/Application Support. Linux: $XDG_DATA_HOME or home/.local/share.
  fs::path application_support;
  fs::path app_support_root;
  fs::path profiles_root;
  fs::path profiles_config;
  fs::path backups_root;
  fs::path preferences_file;
  fs::path wrappers_root;
  std::array<fs::path, 4> default_data_dirs;

  // Derives every path for the given flavour from `home`. On Linux `xdg_data_home` (when set,
  // absolute) replaces home/.local/share.
  static StoragePaths for_home(Flavor flavor, const fs::path& home, const std::string& xdg_data_home = {});
  // Reads HOME (and XDG_DATA_HOME on Linux) from the environment.
  static StoragePaths resolve(Flavor flavor = Platform::host_flavor());

  // Creates appSupportRoot, profilesRoot, backupsRoot and wrappersRoot in this order; the first
  // three private (0700) when made, and profilesRoot and backupsRoot made private if they are not.
  Status ensure_directories() const;
  fs::path data_dir_for(AppKind kind, const std::string& id_text) const;
  const fs::path& default_data_dir(AppKind kind) const {
    return default_data_dirs[static_cast<size_t>(kind)];
  }
};

// The `PlatformSupport` object: identical for every kind.
OJson platform_support_json(Flavor flavor);
// The `AppDescriptor` object of one kind.
OJson app_descriptor_json(AppKind kind, const StoragePaths& paths);

}  // namespace lumenary
