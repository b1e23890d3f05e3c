// Desktop apps as Linux installs them: desktop entries in the XDG application folders and
// AppImages in the user's usual folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.h"
#include "process/process_table.h"
#include "store/app_kind.h"

namespace lumenary {

// $XDG_DATA_HOME (default H/.local/share), then each of $XDG_DATA_DIRS (default
// /usr/local/share:/usr/share), read now.
std::vector<std::filesystem::path> xdg_data_dirs_now(const std::optional<std::filesystem::path>& home);

// The first desktop entry of the kind in data_dir/applications over the given folders: its Name is
// the app's name or its desktop-file id a known one; never one of Lumenary's own profile entries,
// one hidden or not shown, one whose TryExec or program is missing, or one run in a terminal.
std::optional<InstalledApp> find_desktop_entry_app(AppKind kind,
                                                   const std::vector<std::filesystem::path>& data_dirs);

// The newest AppImage named after the app (Claude*.AppImage, any case) in H/Applications,
// H/.local/bin and H/AppImages.
std::optional<InstalledApp> find_appimage_app(AppKind kind, const std::filesystem::path& home);

// The version in an AppImage's file name ("Claude-0.14.10-x86_64.AppImage" gives "0.14.10").
std::optional<std::string> appimage_file_version(std::string_view file_name);

// Desktop-file ids known per kind besides the Name rule.
const std::vector<std::string_view>& known_desktop_ids(AppKind kind);

// What marks the processes of a located app: its install folder (the folder of the real program),
// or only the program itself when that folder is shared with other programs, or the AppImage's
// mount name.
AppIdentity app_identity(const InstalledApp& app, const std::optional<std::filesystem::path>& home,
                         const std::string& path_env);

}  // namespace lumenary
