// What commands may ask of the desktop shell. The CLI has no window, tray or shortcuts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace lumenary {

class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Sends an event to every listener; may be called from any thread, never waits, never fails.
  virtual void emit(std::string_view event, const OJson& payload) = 0;
  // Rebuilds the tray's menu; a shell without a tray does nothing.
  virtual void refresh_tray_menu() {}
  // Unregisters every global shortcut and, when enabled, registers them again.
  virtual void apply_global_shortcuts(bool /*enabled*/) {}
  // Ends the front door's loop so the program can finish, e.g. to restart after an update.
  // false: this front door has no loop to end (the CLI).
  virtual bool request_quit() { return false; }
  // Shows the desktop's own folder chooser when the shell has a window. nullopt: no chooser
  // here, the caller falls back to its own. Inner nullopt: the user cancelled.
  virtual std::optional<Result<std::optional<std::string>>> choose_folder(const std::string& /*prompt*/) {
    return std::nullopt;
  }
};

// A shell that swallows events: tests and embedding without a window.
class NullShell : public ShellPort {
 public:
  void emit(std::string_view, const OJson&) override {}
};

}  // namespace lumenary
