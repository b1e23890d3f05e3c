// The global shortcuts "toggle-app" and "launch-last": grabbed on the X server through keybinder,
// or, on Wayland, asked of the desktop through its portal (org.freedesktop.portal.GlobalShortcuts),
// where the user confirms them in the desktop's own dialog.
#pragma once

#include <gio/gio.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell_port.h"

namespace lumenary {

struct GlobalShortcut {
  const char* action;       // what the page hears in "global-shortcut"
  const char* accelerator;  // GTK's accelerator syntax, for keybinder
  const char* trigger;      // the freedesktop shortcut syntax the portal is offered
  const char* keys;         // as people read it
  const char* description;  // what the desktop's dialog shows
};
inline constexpr std::array<GlobalShortcut, 2> kGlobalShortcuts = {{
    {"toggle-app", "<Super><Shift>P", "LOGO+SHIFT+p", "Super+Shift+P", "Show the Lumenary window"},
    {"launch-last", "<Super><Shift>L", "LOGO+SHIFT+l", "Super+Shift+L", "Launch the most recent profile"},
}};

enum class ShortcutBackend { X11, Portal, None };

// Which way the shortcuts go: the portal on a Wayland display, keybinder on an X11 one. Also the
// portal when `forced` names it (LUMENARY_GLOBAL_SHORTCUTS=portal: a desktop whose portal should
// be used on X11 too, and the tests, which have an X server but no Wayland compositor).
ShortcutBackend pick_shortcut_backend(std::string_view gdk_display_type, std::string_view forced);

// The reasons get_shell_state reports.
inline constexpr const char* kShortcutsTurnedOff = "turned off in the settings";
inline constexpr const char* kShortcutsNoDisplay =
    "no X11 display and no desktop portal for global shortcuts";
inline constexpr const char* kShortcutsNoPortal = "the desktop portal offers no global shortcuts";
inline constexpr const char* kShortcutsAwaiting = "waiting for the desktop to confirm the shortcuts";
inline constexpr const char* kShortcutsDeclined = "not confirmed in the desktop's dialog";
inline constexpr const char* kShortcutsRefused = "the desktop portal refused the shortcuts";
inline constexpr const char* kShortcutsEnded = "the desktop ended the shortcuts session";
inline constexpr const char* kShortcutsNoKeys = "the desktop assigned no keys";

class PortalShortcuts;

// Main thread only, except state().
class GlobalShortcuts {
 public:
  // `activated` runs on the main thread with the action of a pressed shortcut.
  GlobalShortcuts(ShortcutBackend backend, std::function<void(const std::string& action)> activated);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Drops every binding and, when enabled, binds them again. On the portal an unchanged enabled
  // session is kept: binding again would ask the user again.
  void apply(bool enabled);

  // Any thread.
  GlobalShortcutsState state() const;

 private:
  friend class PortalShortcuts;
  struct Target {
    GlobalShortcuts* owner;
    const char* action;
  };

  void apply_x11(bool enabled);
  void set_state(GlobalShortcutsState state);
  void activate(const std::string& action);

  ShortcutBackend backend_;
  std::function<void(const std::string&)> activated_;
  bool keybinder_ready_ = false;
  std::array<Target, kGlobalShortcuts.size()> targets_;
  std::unique_ptr<PortalShortcuts> portal_;
  mutable std::mutex state_mutex_;
  GlobalShortcutsState state_;
};

}  // namespace lumenary
