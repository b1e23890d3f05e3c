/*
 * Shows a native folder picker and returns the chosen path, an empty optional on cancel, or an
 * error. On macOS it runs an AppleScript through osascript, one -e per line, with the prompt
 * passed as the script's argument. On Linux it runs zenity, or else kdialog, after checking that a
 * display is set. Both wait with no time limit and strip trailing line ends from the tool's
 * output.
 */
#include "launch/folder_chooser.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "core/fs.h"
#include "core/json.h"
#include "core/text.h"
#include "launch/terminal.h"
#include "process/runner.h"

namespace lumenary {

namespace {

// Error -128 is the user cancelling the dialog; the script then returns an empty string, which
// choose_macos reads as no choice.
constexpr std::array<std::string_view, 7> kChooseFolderScript = {
    "on run argv",
    "try",
    "return POSIX path of (choose folder with prompt (item 1 of argv))",
    "on error number -128",
    "return \"\"",
    "end try",
    "end run",
};

std::string strip_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The dialog stays up until the user answers, however long that takes.
SpawnOptions waits_for_user() {
  SpawnOptions options;
  options.time_limit = std::nullopt;
  return options;
}

CommandError picker_failed(const CapturedOutput& run) {
  std::string detail(trim_space(lossy_utf8(run.err)));
  // With nothing on standard error, the reason falls back to the exit code, or to the signal when
  // there is no exit code.
  if (detail.empty()) {
    detail = run.exit_code ? "exit code " + std::to_string(*run.exit_code)
                           : "ended by signal " + std::to_string(run.term_signal);
  }
  return CommandError::other("folder picker failed: " + detail);
}

Result<std::optional<std::string>> choose_macos(const Platform& platform, const std::string& prompt) {
  std::vector<std::string> argv{platform.tools.osascript};
  for (auto line : kChooseFolderScript) {
    argv.emplace_back("-e");
    argv.emplace_back(line);
  }
  // The prompt follows --, so it reaches the run handler as item 1 of argv instead of being taken
  // as an osascript option.
  argv.emplace_back("--");
  argv.push_back(prompt);
  auto run = run_captured(argv, waits_for_user());
  if (!run) return run.error();
  if (!run->success()) return picker_failed(*run);
  std::string chosen = strip_line_ends(lossy_utf8(run->out));
  // An empty answer, the script's result on cancel, is reported as no choice.
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(chosen);
}

// zenity and kdialog both exit 1 on cancel and print the folder on success.
Result<std::optional<std::string>> choose_linux(const std::string& prompt) {
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  std::vector<std::string> argv;
  // zenity wins when both tools are installed; only the PATH value read above is searched.
  if (std::string zenity = find_on_path("zenity", path); !zenity.empty()) {
    argv = {zenity, "--file-selection", "--directory", "--title", prompt};
  } else if (std::string kdialog = find_on_path("kdialog", path); !kdialog.empty()) {
    argv = {kdialog, "--title", prompt, "--getexistingdirectory"};
  } else {
    return CommandError::other("folder picker failed: no folder chooser found; install zenity or kdialog");
  }
  // Without a display both tools fail with exit 1, the code they also use for cancel.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland))
    return CommandError::other(
        "folder picker failed: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)");
  auto run = run_captured(argv, waits_for_user());
  if (!run) return run.error();
  // Exit 1 is cancel; GTK and Qt chatter on standard error does not change that.
  if (run->exit_code && *run->exit_code == 1) return std::optional<std::string>();
  if (!run->success()) return picker_failed(*run);
  // Line ends are stripped, but other whitespace in the chosen path is kept.
  std::string chosen = strip_line_ends(lossy_utf8(run->out));
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(chosen);
}

}  // namespace

std::span<const std::string_view> choose_folder_script_lines() {
  return kChooseFolderScript;
}

Result<std::optional<std::string>> choose_folder_with_tools(const Platform& platform,
                                                            const std::string& prompt) {
  if (platform.is_macos()) return choose_macos(platform, prompt);
  return choose_linux(prompt);
}

}  // namespace lumenary
