#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "core/fs.h"
#include "core/log.h"
#include "system_ui/folder_chooser.h"
#include "system_ui/system_ui_flavors.h"
#include "system_ui/terminal.h"

namespace lumenary {

namespace {

std::string xdg_open_tool(const ToolPaths& tools) {
  if (!tools.xdg_open.empty()) return tools.xdg_open;
  return find_on_path("xdg-open");
}

// The folder to open when the file manager cannot select the item: the closest existing
// ancestor that is a folder, so xdg-open never receives a file it might run.
fs::path nearest_folder(fs::path p) {
  std::error_code ec;
  p = p.parent_path();
  while (!p.empty()) {
    if (fs::is_directory(p, ec)) return p;
    if (p == p.root_path()) break;
    p = p.parent_path();
  }
  return "/";
}

std::string getenv_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A file manager answers ShowItems once its window shows; xdg-open fails at once when it finds
// no handler.
constexpr std::chrono::milliseconds kShowItemsLimit{10000};
constexpr std::chrono::milliseconds kXdgOpenAnswer{3000};

// Starts argv and waits up to `limit` for it to end: its status, or none while it still runs.
// A start failure counts as status 127, as a shell reports a missing program.
std::optional<int> start_and_watch(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<int> status;
  };
  auto shared = std::make_shared<Shared>();
  auto started = spawn_watched(argv, {}, [shared](int status) {
    std::lock_guard<std::mutex> held(shared->mutex);
    shared->status = status;
    shared->ended.notify_all();
  });
  if (!started) return 127;
  std::unique_lock<std::mutex> held(shared->mutex);
  shared->ended.wait_for(held, limit, [&] { return shared->status.has_value(); });
  return shared->status;
}

// Puts `text` on the clipboard with the first tool the session can use; false when there is none.
bool copy_to_clipboard(const std::string& text) {
  std::string path = getenv_text("PATH");
  std::vector<std::vector<std::string>> tools;
  if (!getenv_text("WAYLAND_DISPLAY").empty()) tools.push_back({"wl-copy"});
  if (!getenv_text("DISPLAY").empty()) {
    tools.push_back({"xclip", "-selection", "clipboard"});
    tools.push_back({"xsel", "--clipboard", "--input"});
  }
  for (auto& words : tools) {
    std::string program = find_on_path(words[0], path);
    if (program.empty()) continue;
    words[0] = program;
    // The tools read the text from standard input, which children of ours get from /dev/null.
    std::vector<std::string> argv = {"/bin/bash", "-c", "printf '%s' \"$1\" | \"${@:2}\"", "lumenary-copy",
                                     text};
    argv.insert(argv.end(), words.begin(), words.end());
    if (spawn_detached(argv)) return true;
  }
  return false;
}

}  // namespace

namespace on_linux {

Status open_external(const ToolPaths& tools, const std::string& url) {
  std::string tool = xdg_open_tool(tools);
  if (tool.empty()) return CommandError::io("xdg-open not found on PATH");
  return spawn_status({tool, url});
}

Status reveal_path(const ToolPaths& tools, const std::string& path, const BackgroundRunner& /*background*/) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return CommandError::io_errno(ec.value());
  absolute = absolute.lexically_normal();
  std::string xdg_open = xdg_open_tool(tools);
  std::string gdbus = find_on_path("gdbus");
  // Waited for, within bounds, so that a desktop with no file manager gets an answer instead of
  // nothing happening.
  if (!gdbus.empty()) {
    SpawnOptions bounded;
    bounded.time_limit = kShowItemsLimit;
    auto run = run_captured(show_items_argv(gdbus, absolute), bounded);
    if (run && run->success()) return ok_status();
    log_line("file manager did not show the item, opening its folder instead: " +
             (run ? run->err : run.error().display()));
  }
  if (!xdg_open.empty()) {
    std::optional<int> status =
        start_and_watch({xdg_open, path_text(nearest_folder(absolute))}, kXdgOpenAnswer);
    // Still running: it found a handler, which may stay for as long as its window.
    if (!status || *status == 0) return ok_status();
    log_line("xdg-open failed with status " + std::to_string(*status));
  }
  bool copied = copy_to_clipboard(path_text(absolute));
  return CommandError::other("no file manager could open " + path_text(absolute) +
                             ": install xdg-utils and a file manager" +
                             (copied ? " (the path is copied to the clipboard)" : ""));
}

// zenity and kdialog both exit 1 on cancel and print the folder on success.
Result<std::optional<std::string>> choose_folder(const std::string& prompt,
                                                 const std::string& initial_folder) {
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  std::vector<std::string> argv;
  if (std::string zenity = find_on_path("zenity", path); !zenity.empty()) {
    argv = {zenity, "--file-selection", "--directory", "--title", prompt};
    // zenity opens the folder of the name given; the slash makes that the folder itself.
    if (!initial_folder.empty())
      argv.push_back("--filename=" + initial_folder + (initial_folder.ends_with('/') ? "" : "/"));
  } else if (std::string kdialog = find_on_path("kdialog", path); !kdialog.empty()) {
    argv = {kdialog, "--title", prompt, "--getexistingdirectory"};
    if (!initial_folder.empty()) argv.push_back(initial_folder);
  } else {
    log_line("no folder chooser: install zenity or kdialog");
    return CommandError::other(std::string(kNoFolderChooser));
  }
  // Without a display both tools fail with exit 1, the code they also use for cancel.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) {
    log_line("no folder chooser: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset)");
    return CommandError::other(std::string(kNoFolderChooser));
  }
  auto run = run_captured(argv, waits_for_user());
  if (!run) return run.error();
  // Exit 1 is cancel; GTK and Qt chatter on standard error does not change that.
  if (run->exit_code && *run->exit_code == 1) return std::optional<std::string>();
  return picker_answer(*run);
}

Result<std::vector<std::string>> terminal_argv(const std::string& command_line, const std::string& title) {
  return linux_terminal_argv(command_line, title, getenv_text("TERMINAL"), getenv_text("PATH"));
}

}  // namespace on_linux

}  // namespace lumenary
