// The window's own menu, in its header bar, as plain data; and the texts of what it opens.
#pragma once

#include <gio/gio.h>

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_port.h"

namespace lumenary {

struct WindowMenuItem {
  const char* action;  // an action of the application ("app." + action)
  const char* label;
  const char* accelerator;  // nullptr: none
};

inline constexpr std::array<WindowMenuItem, 4> kWindowMenu = {{
    {"check-updates", "Check for updates", nullptr},
    {"about", "About Lumenary", nullptr},
    {"shortcuts", "Keyboard shortcuts", "<Primary>question"},
    {"quit", "Quit", "<Primary>q"},
}};

// The header bar's menu model: one item per entry of kWindowMenu, naming "app." + its action.
GMenu* build_window_menu();

struct AboutText {
  std::string version;
  std::string licence;
  std::string comments;  // what the program is and where its data lives
};
AboutText about_text(std::string_view version, const std::filesystem::path& data_folder);

// One line of the keyboard shortcuts window: a title and the keys in GTK's accelerator syntax,
// or a note when the shortcut is not bound.
struct ShortcutLine {
  std::string group;
  std::string title;
  std::string accelerator;  // empty: not bound
  std::string note;
};
std::vector<ShortcutLine> shortcut_lines(const GlobalShortcutsState& global);

}  // namespace lumenary
