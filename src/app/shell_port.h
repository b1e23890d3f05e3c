// What commands may ask of the desktop shell. The CLI has no window, tray or shortcuts.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace lumenary {

// What the global shortcuts are bound to now, as the page reads it in get_shell_state:
// {"backend": "x11"|"portal"|"none", "bindings": [{"action", "keys"}], "unavailableReason"}.
struct GlobalShortcutsState {
  std::string backend = "none";
  // The action the page knows ("toggle-app", "launch-last") and its keys as bound.
  std::vector<std::pair<std::string, std::string>> bindings;
  // Why some or all are not bound; nullopt when every shortcut is.
  std::optional<std::string> unavailable_reason;

  OJson to_json() const {
    OJson out = OJson::object();
    out["backend"] = backend;
    out["bindings"] = OJson::array();
    for (const auto& [action, keys] : bindings) {
      OJson binding = OJson::object();
      binding["action"] = action;
      binding["keys"] = keys;
      out["bindings"].push_back(std::move(binding));
    }
    out["unavailableReason"] = unavailable_reason ? OJson(*unavailable_reason) : OJson(nullptr);
    return out;
  }
};

// Thread contract. Commands never run on the shell's own loop thread (the GTK main loop, the HTTP
// server's loop): they run on AppCtx::commands, on AppCtx::pool, or on the CLI's main thread. So
// every method below is called from one of those threads, possibly from several at once, and
// never from the loop thread. An implementation hands the work to its loop (g_idle_add or the
// like) and must not take a lock that the loop holds while it waits on a command.
class ShellPort {
 public:
  virtual ~ShellPort() = default;
  // Sends an event to every listener. Any thread; never waits (queues the event for the loop and
  // returns), never fails. Events emitted by one thread arrive in the order it emitted them.
  virtual void emit(std::string_view event, const OJson& payload) = 0;
  // Rebuilds the tray's menu; a shell without a tray does nothing. Any command thread; posts the
  // rebuild to the loop and returns without waiting for it.
  virtual void refresh_tray_menu() {}
  // Unregisters every global shortcut and, when enabled, registers them again. Any command
  // thread; posts to the loop and returns without waiting; failures are the shell's to report.
  virtual void apply_global_shortcuts(bool /*enabled*/) {}
  // The shortcuts as bound at this moment. Any command thread; never waits for the loop.
  virtual GlobalShortcutsState global_shortcuts_state() {
    GlobalShortcutsState none;
    none.unavailable_reason = "only the desktop program binds global shortcuts";
    return none;
  }
  // Ends the front door's loop so the program can finish, e.g. to restart after an update.
  // false: this front door has no loop to end (the CLI).
  virtual bool request_quit() { return false; }
  // Shows the desktop's own folder chooser when the shell has a window, opened in
  // `initial_folder` unless that is empty. nullopt: no chooser here, the caller falls back to its
  // own. Inner nullopt: the user cancelled.
  // Blocks: the calling command thread waits while the loop shows the dialog, for as long as the
  // user takes. Called on the loop thread it would wait on itself forever, which is one reason
  // commands never run there; it keeps one command thread busy, so the command executor needs
  // more than one thread.
  virtual std::optional<Result<std::optional<std::string>>> choose_folder(
      const std::string& /*prompt*/, const std::string& /*initial_folder*/) {
    return std::nullopt;
  }
};

// Hands events to the shell for as long as the context that owns it lives, and drops them after
// close(). Work that outlives a command (a started app's first seconds) holds one of these
// instead of the shell, which may be gone by the time it ends.
class EventRelay {
 public:
  explicit EventRelay(ShellPort& shell) : shell_(&shell) {}
  void emit(std::string_view event, const OJson& payload) {
    std::lock_guard<std::mutex> held(mutex_);
    if (shell_ != nullptr) shell_->emit(event, payload);
  }
  void close() {
    std::lock_guard<std::mutex> held(mutex_);
    shell_ = nullptr;
  }

 private:
  std::mutex mutex_;
  ShellPort* shell_;
};

// A shell that swallows events: tests and embedding without a window.
class NullShell : public ShellPort {
 public:
  void emit(std::string_view, const OJson&) override {}
};

}  // namespace lumenary
