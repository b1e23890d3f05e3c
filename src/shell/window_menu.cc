/*
 * Builds the header bar's menu model from kWindowMenu, the About dialog's texts, and the lines of
 * the keyboard shortcuts window. The shortcut lines come in a fixed order: the page's fixed keys,
 * then menu items that have accelerators, then the global shortcuts. Whether each global shortcut
 * shows keys or a note depends on the GlobalShortcutsState passed in.
 */
#include "shell/window_menu.h"

#include "shell/shortcuts.h"

namespace lumenary {

GMenu* build_window_menu() {
  GMenu* menu = g_menu_new();
  for (const WindowMenuItem& item : kWindowMenu) {
    // The "app." prefix points each item at the application's action group, so kWindowMenu's
    // action names must match actions registered there.
    g_menu_append(menu, item.label, (std::string("app.") + item.action).c_str());
  }
  return menu;
}

AboutText about_text(std::string_view version, const std::filesystem::path& data_folder) {
  AboutText text;
  text.version = std::string(version);
  text.licence = "Proprietary licence. Lumenary stores no passwords, reads no tokens and proxies no traffic.";
  text.comments =
      "Several accounts of the same AI client side by side.\nData folder: " + data_folder.string();
  return text;
}

std::vector<ShortcutLine> shortcut_lines(const GlobalShortcutsState& global) {
  std::vector<ShortcutLine> lines;
  // The page's own keys (ui/src/use-keyboard-shortcuts.ts), then the window's.
  lines.push_back({"Window", "New profile", "<Primary>n", ""});
  lines.push_back({"Window", "Settings", "<Primary>comma", ""});
  lines.push_back({"Window", "Refresh", "<Primary>r", ""});
  for (const WindowMenuItem& item : kWindowMenu) {
    // Only menu items with an accelerator get a line. "Keyboard shortcuts" and "Quit" appear;
    // "Check for updates" and "About" do not.
    if (item.accelerator != nullptr) lines.push_back({"Window", item.label, item.accelerator, ""});
  }
  for (const GlobalShortcut& s : kGlobalShortcuts) {
    ShortcutLine line{"Anywhere on the desktop", s.description, "", ""};
    for (const auto& [action, keys] : global.bindings) {
      // If several bindings name the same action, the last one's keys win.
      if (action == s.action) line.note = keys;
    }
    if (line.note.empty()) {
      // With no binding, the accelerator stays empty and the note gives the reason.
      line.note = "not bound: " + global.unavailable_reason.value_or("unknown reason");
    } else if (global.backend == "x11") {
      // What keybinder grabbed is exactly our accelerator; the portal's keys are its own text.
      line.accelerator = s.accelerator;
      line.note.clear();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace lumenary
