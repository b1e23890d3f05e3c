// A private X server for tests that open real windows.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace lumenary::testing {

// Xvfb on a display number it picks itself (-displayfd), so parallel tests never share one.
// ok() is false, with the reason in why(), when Xvfb is missing or does not come up.
class XServer {
 public:
  explicit XServer(const std::filesystem::path& work_dir);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& display() const { return display_; }  // ":N"

  // WM_NAME of every window, one per element, as xwininfo reports the tree.
  std::string window_tree() const;
  bool has_window_named(const std::string& name) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string why_;
};

// A process that has ended (gone or a zombie nobody reaped yet).
bool process_ended(pid_t pid);

}  // namespace lumenary::testing
