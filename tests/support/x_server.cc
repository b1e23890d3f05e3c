/*
 * Starts Xvfb detached through bash, which opens the display file on descriptor 3 so that
 * -displayfd writes the chosen number there, then polls that file until it holds a whole line.
 * display_ is set only after that line is read, which is what ok() tests; window_tree() runs
 * xwininfo against that display, and the destructor sends SIGTERM and waits up to ten seconds for
 * the server to end.
 */
#include "support/x_server.h"

#include <signal.h>

#include <chrono>

#include "core/fs.h"
#include "process/runner.h"
#include "support/sandbox.h"

namespace lumenary::testing {

XServer::XServer(const std::filesystem::path& work_dir) {
  std::string xvfb = find_on_path("Xvfb");
  if (xvfb.empty()) {
    why_ = "Xvfb is not installed";
    return;
  }
  if (!std::filesystem::exists("/usr/bin/xwininfo")) {
    why_ = "xwininfo (x11-utils) is not installed";
    return;
  }
  std::filesystem::path number = work_dir / "x-display";
  // "$0" and "$1" are the Xvfb path and the file; exec makes the started pid Xvfb itself, so the
  // destructor's SIGTERM reaches it.
  auto pid = spawn_detached({"/bin/bash", "-c",
                             "exec \"$0\" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>\"$1\"", xvfb,
                             number.string()});
  if (!pid) {
    why_ = "Xvfb did not start: " + pid.error().display();
    return;
  }
  pid_ = *pid;
  std::string text;
  bool up = wait_until([&] {
    std::error_code ec;
    if (!std::filesystem::exists(number, ec)) return false;
    text = read_text(number);
    return !text.empty() && text.back() == '\n';
  });
  if (!up) {
    why_ = "Xvfb did not report a display";
    return;
  }
  text.pop_back();
  // A file holding "5\n" gives display ":5".
  display_ = ":" + text;
}

XServer::~XServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  wait_until([&] { return process_ended(pid_); }, std::chrono::seconds(10));
}

std::string XServer::window_tree() const {
  SpawnOptions opts;
  opts.env = {{"DISPLAY", display_}};
  auto run = run_captured({"/usr/bin/xwininfo", "-root", "-tree"}, opts);
  return run.ok() ? run->out : std::string();
}

bool XServer::has_window_named(const std::string& name) const {
  return window_tree().find("\"" + name + "\"") != std::string::npos;
}

bool process_ended(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  // The field after the last ")" in /proc/PID/stat is the state; rfind skips any ")" in the
  // command name, so "123 (Xvfb) Z ..." counts as ended, as does an unreadable file.
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace lumenary::testing
