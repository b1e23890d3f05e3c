/*
 * Builds the macOS commands that show the system's own interface: `open` for addresses and for
 * revealing a file, and osascript for a folder picker or a Terminal window. Each AppleScript
 * receives its one user value as a separate argv item, never inside the script text, so it needs
 * no quoting.
 */
#include <array>
#include <string_view>

#include "system_ui/folder_chooser.h"
#include "system_ui/system_ui_flavors.h"
#include "system_ui/terminal.h"

namespace lumenary {

namespace {

// Cancelling the dialog raises error -128, which the script turns into an empty string instead of
// an osascript failure.
constexpr std::array<std::string_view, 7> kChooseFolderScript = {
    "on run argv",
    "try",
    "return POSIX path of (choose folder with prompt (item 1 of argv))",
    "on error number -128",
    "return \"\"",
    "end try",
    "end run",
};

constexpr std::array<std::string_view, 6> kTerminalScript = {
    "on run argv", "tell application \"Terminal\"", "do script (item 1 of argv)", "activate", "end tell",
    "end run",
};

// The AppleScript lines, each passed with its own -e, then "--" and the one argument.
std::vector<std::string> osascript_argv(const ToolPaths& tools, std::span<const std::string_view> script,
                                        const std::string& argument) {
  // The result is osascript followed by an "-e" and a line for each script line; seven lines plus
  // "--" and the argument give 17 words.
  std::vector<std::string> argv{tools.osascript};
  for (auto line : script) {
    argv.emplace_back("-e");
    argv.emplace_back(line);
  }
  // "--" ends osascript's options, so an argument that starts with a dash still arrives as item 1
  // of argv.
  argv.emplace_back("--");
  argv.push_back(argument);
  return argv;
}

}  // namespace

std::span<const std::string_view> choose_folder_script_lines() {
  return kChooseFolderScript;
}

std::span<const std::string_view> terminal_script_lines() {
  return kTerminalScript;
}

namespace on_macos {

Status open_external(const ToolPaths& tools, const std::string& url) {
  return spawn_status({tools.open, url});
}

Status reveal_path(const ToolPaths& tools, const std::string& path) {
  // A leading dash would be read as an option of open.
  std::string arg = (!path.empty() && path[0] == '-') ? "./" + path : path;
  // With -R, open reveals the item in Finder instead of opening it.
  return spawn_status({tools.open, "-R", arg});
}

Result<std::optional<std::string>> choose_folder(const ToolPaths& tools, const std::string& prompt) {
  auto run = run_captured(osascript_argv(tools, kChooseFolderScript, prompt), waits_for_user());
  if (!run) return run.error();
  return picker_answer(*run);
}

// Only builds the argv; open_in_terminal spawns it.
std::vector<std::string> terminal_argv(const ToolPaths& tools, const std::string& command_line) {
  return osascript_argv(tools, kTerminalScript, command_line);
}

}  // namespace on_macos

}  // namespace lumenary
