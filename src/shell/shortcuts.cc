#include "shell/shortcuts.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include "core/log.h"

namespace lumenary {

GlobalShortcuts::GlobalShortcuts(std::function<void(const std::string& action)> activated)
    : activated_(std::move(activated)) {
  for (size_t i = 0; i < kGlobalShortcuts.size(); ++i) targets_[i] = {this, kGlobalShortcuts[i].action};
}

GlobalShortcuts::~GlobalShortcuts() {
  if (!keybinder_ready_) return;
  for (const GlobalShortcut& s : kGlobalShortcuts) keybinder_unbind_all(s.accelerator);
}

void GlobalShortcuts::apply(bool enabled) {
  if (!keybinder_ready_) {
    GdkDisplay* display = gdk_display_get_default();
    bool x11 = display != nullptr && g_strcmp0(G_OBJECT_TYPE_NAME(display), "GdkX11Display") == 0;
    if (!x11) {
      if (enabled) log_line("global shortcuts need an X11 session; going on without them");
      return;
    }
    keybinder_init();
    // Bindings name the keys and modifiers as pressed: Shift is part of the combination, not
    // consumed into the key's shifted symbol.
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_ready_ = true;
  }
  for (const GlobalShortcut& s : kGlobalShortcuts) keybinder_unbind_all(s.accelerator);
  if (!enabled) return;
  for (size_t i = 0; i < kGlobalShortcuts.size(); ++i) {
    // keybinder reports key presses only; a release never reaches the handler.
    gboolean bound = keybinder_bind(
        kGlobalShortcuts[i].accelerator,
        +[](const char*, void* data) {
          auto* target = static_cast<Target*>(data);
          target->owner->activated_(target->action);
        },
        &targets_[i]);
    if (!bound)
      log_line(std::string("global shortcut ") + kGlobalShortcuts[i].accelerator +
               " could not be grabbed; going on without it");
  }
}

}  // namespace lumenary
