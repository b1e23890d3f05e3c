/*
 * Shared pieces of the folder chooser: reading a finished picker run as a folder, a cancel or a
 * failure, and choosing the macOS or Linux picker.
 */
#include "system_ui/folder_chooser.h"

#include <string>

#include "core/json.h"
#include "core/text.h"
#include "system_ui/system_ui_flavors.h"

namespace lumenary {

namespace {

std::string strip_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

CommandError picker_failed(const CapturedOutput& run) {
  std::string detail(trim_space(lossy_utf8(run.err)));
  // With nothing on standard error, the message falls back to the exit code, or to the signal when
  // there is no exit code.
  if (detail.empty()) {
    detail = run.exit_code ? "exit code " + std::to_string(*run.exit_code)
                           : "ended by signal " + std::to_string(run.term_signal);
  }
  return CommandError::other("folder picker failed: " + detail);
}

}  // namespace

SpawnOptions waits_for_user() {
  SpawnOptions options;
  // Clearing the limit lets the dialog stay up however long the user takes.
  options.time_limit = std::nullopt;
  return options;
}

Result<std::optional<std::string>> picker_answer(const CapturedOutput& run) {
  if (!run.success()) return picker_failed(run);
  std::string chosen = strip_line_ends(lossy_utf8(run.out));
  // A successful run with empty output counts as a cancel.
  if (chosen.empty()) return std::optional<std::string>();
  return std::optional<std::string>(chosen);
}

Result<std::optional<std::string>> choose_folder_with_tools(const Platform& platform,
                                                            const std::string& prompt,
                                                            const std::string& initial_folder) {
  // Only the Linux picker uses initial_folder.
  return platform.is_macos() ? on_macos::choose_folder(platform.tools, prompt)
                             : on_linux::choose_folder(prompt, initial_folder);
}

}  // namespace lumenary
