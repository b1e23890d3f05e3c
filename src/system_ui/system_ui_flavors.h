// What opening things looks like in each flavour: macOS drives open(1) and osascript, Linux the
// freedesktop tools. Both are compiled everywhere; the public functions pick one.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/platform.h"
#include "process/runner.h"
#include "system_ui/desktop_open.h"

namespace lumenary {

Status spawn_status(const std::vector<std::string>& argv);
// The dialog stays up until the user answers, however long that takes.
SpawnOptions waits_for_user();
// A finished picker: its folder, none when the user chose nothing, or why it failed.
Result<std::optional<std::string>> picker_answer(const CapturedOutput& run);

namespace on_macos {
Status open_external(const ToolPaths& tools, const std::string& url);
Status reveal_path(const ToolPaths& tools, const std::string& path);
Result<std::optional<std::string>> choose_folder(const ToolPaths& tools, const std::string& prompt);
std::vector<std::string> terminal_argv(const ToolPaths& tools, const std::string& command_line);
}  // namespace on_macos

namespace on_linux {
Status open_external(const ToolPaths& tools, const std::string& url);
Status reveal_path(const ToolPaths& tools, const std::string& path, const BackgroundRunner& background);
Result<std::optional<std::string>> choose_folder(const std::string& prompt,
                                                 const std::string& initial_folder);
// The terminal named by $TERMINAL, else the first known one on PATH.
Result<std::vector<std::string>> terminal_argv(const std::string& command_line, const std::string& title);
}  // namespace on_linux

}  // namespace lumenary
