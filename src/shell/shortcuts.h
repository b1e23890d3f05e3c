// The global shortcuts: "toggle-app" and "launch-last", grabbed on the X server through keybinder.
#pragma once

#include <array>
#include <functional>
#include <string>

namespace lumenary {

struct GlobalShortcut {
  const char* action;       // what the page hears in "global-shortcut"
  const char* accelerator;  // GTK's accelerator syntax
};
inline constexpr std::array<GlobalShortcut, 2> kGlobalShortcuts = {{
    {"toggle-app", "<Super><Shift>P"},
    {"launch-last", "<Super><Shift>L"},
}};

// Main thread only.
class GlobalShortcuts {
 public:
  // `activated` runs on the main thread with the action of a pressed shortcut.
  explicit GlobalShortcuts(std::function<void(const std::string& action)> activated);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Drops every binding and, when enabled, binds them again.
  void apply(bool enabled);

 private:
  struct Target {
    GlobalShortcuts* owner;
    const char* action;
  };

  std::function<void(const std::string&)> activated_;
  bool keybinder_ready_ = false;
  std::array<Target, kGlobalShortcuts.size()> targets_;
};

}  // namespace lumenary
