// The tray menu as plain data: what it holds and what choosing an item does. The indicator
// builds its GTK menu from this list only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "store/profile.h"

namespace lumenary {

struct TrayItem {
  enum class Kind { Item, Submenu, Quit };
  Kind kind = Kind::Item;
  std::string id;
  std::string title;
  std::vector<TrayItem> children;  // Submenu only

  bool operator==(const TrayItem&) const = default;
};

// How many profiles "Recently used" offers.
inline constexpr size_t kRecentProfiles = 8;

// "Show Lumenary", "Recently used" (only when a profile exists: the most recently launched
// first, then never-launched ones in store order, at most eight), "Check for updates", and the
// quit item.
std::vector<TrayItem> tray_menu_items(const std::vector<Profile>& profiles);

// What choosing the item with this identifier does.
struct TrayChoice {
  bool show_window = false;
  bool emit = false;
  OJson payload;  // the "tray-action" payload when `emit`
};
TrayChoice tray_choice(std::string_view id);

// The icon's tooltip: the name and how many profiles run.
std::string tray_tooltip(size_t running);

}  // namespace lumenary
