// The folder chooser shown before a command-line profile is launched, for shells without a
// native dialog of their own (the CLI; macOS always).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/platform.h"

namespace lumenary {

inline constexpr std::string_view kDefaultChooserPrompt = "Choose a launch folder";
// The whole error text when no chooser can be shown here at all (no zenity or kdialog, no display),
// so the page can ask for the folder itself; why is logged.
inline constexpr std::string_view kNoFolderChooser = "no folder chooser available";

// The AppleScript lines handed to osascript, one "-e" word each.
std::span<const std::string_view> choose_folder_script_lines();

// Shows a folder chooser and waits. A string: the chosen folder; nullopt: the user cancelled.
// macOS: AppleScript through osascript. Linux: zenity, else kdialog, found on PATH, opened in
// `initial_folder` when it is not empty. Errors: Other(kNoFolderChooser) when Linux has none to
// show, Io when the chooser cannot be started, Other("folder picker failed: ...") otherwise.
Result<std::optional<std::string>> choose_folder_with_tools(const Platform& platform,
                                                            const std::string& prompt,
                                                            const std::string& initial_folder = {});

}  // namespace lumenary
