#include <cstdlib>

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

}  // namespace

namespace on_linux {

Status open_external(const ToolPaths& tools, const std::string& url) {
  std::string tool = xdg_open_tool(tools);
  if (tool.empty()) return CommandError::io("xdg-open not found on PATH");
  return spawn_status({tool, url});
}

Status reveal_path(const ToolPaths& tools, const std::string& path, const BackgroundRunner& background) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) return CommandError::io_errno(ec.value());
  absolute = absolute.lexically_normal();
  std::string xdg_open = xdg_open_tool(tools);
  std::vector<std::string> fallback = {xdg_open, path_text(nearest_folder(absolute))};
  std::string gdbus = find_on_path("gdbus");
  if (gdbus.empty()) {
    if (xdg_open.empty()) return CommandError::io("neither gdbus nor xdg-open found on PATH");
    return spawn_status(fallback);
  }
  // The file manager may take a while to start and answer; nobody waits for it.
  background([argv = show_items_argv(gdbus, absolute), fallback] {
    auto run = run_captured(argv);
    if (run && run->success()) return;
    log_line("file manager did not show the item, opening its folder instead: " +
             (run ? run->err : run.error().display()));
    if (fallback[0].empty()) return;
    if (auto started = spawn_detached(fallback); !started) log_line(started.error().display());
  });
  return ok_status();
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
