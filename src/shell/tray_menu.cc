/*
 * Turns the stored profiles into the tray menu as plain TrayItem data and turns a chosen item's
 * identifier back into what the shell should do. Launch items carry kLaunchPrefix followed by the
 * profile's id; tray_choice strips that prefix to build a "launch-profile" payload. Any identifier
 * it does not know yields a TrayChoice with every flag false, so nothing happens. The tooltip text
 * is also built here.
 */
#include "shell/tray_menu.h"

#include <algorithm>

namespace lumenary {

namespace {

// tray_menu_items and tray_choice both rely on this one constant, so a launch identifier always
// splits back into exactly the profile id.
constexpr std::string_view kLaunchPrefix = "tray-launch:";

// Builds {"kind": kind, "payload": payload}, the object an emitted tray action carries.
OJson tray_action(std::string_view kind, OJson payload) {
  OJson o = OJson::object();
  o["kind"] = kind;
  o["payload"] = std::move(payload);
  return o;
}

}  // namespace

std::vector<TrayItem> tray_menu_items(const std::vector<Profile>& profiles) {
  std::vector<const Profile*> recent;
  for (const Profile& p : profiles) recent.push_back(&p);
  // If both profiles were launched, the later one comes first. If only one was, it comes first.
  // Otherwise the two compare equal, and stable_sort keeps them in store order. Example: A never
  // launched, B at 5, C at 9 gives C, B, A.
  std::stable_sort(recent.begin(), recent.end(), [](const Profile* a, const Profile* b) {
    if (a->last_launched_at && b->last_launched_at) return *a->last_launched_at > *b->last_launched_at;
    return a->last_launched_at.has_value() && !b->last_launched_at.has_value();
  });
  if (recent.size() > kRecentProfiles) recent.resize(kRecentProfiles);

  std::vector<TrayItem> items;
  items.push_back({TrayItem::Kind::Item, "tray-show", "Show Lumenary", {}});
  if (!recent.empty()) {
    TrayItem submenu{TrayItem::Kind::Submenu, "tray-recent", "Recently used", {}};
    for (const Profile* p : recent) {
      submenu.children.push_back({TrayItem::Kind::Item,
                                  std::string(kLaunchPrefix) + p->id.to_string(),
                                  std::string(kind_label(p->app_kind)) + " \u00b7 " + p->name,
                                  {}});
    }
    items.push_back(std::move(submenu));
  }
  items.push_back({TrayItem::Kind::Item, "tray-check-updates", "Check for updates", {}});
  items.push_back({TrayItem::Kind::Quit, "quit", "Quit Lumenary", {}});
  return items;
}

TrayChoice tray_choice(std::string_view id) {
  TrayChoice choice;
  if (id == "tray-show") {
    choice.show_window = true;
  } else if (id == "tray-check-updates") {
    choice.show_window = true;
    choice.emit = true;
    choice.payload = tray_action("check-updates", nullptr);
  } else if (id.substr(0, kLaunchPrefix.size()) == kLaunchPrefix) {
    choice.show_window = true;
    choice.emit = true;
    choice.payload = tray_action("launch-profile", std::string(id.substr(kLaunchPrefix.size())));
  }
  return choice;
}

// Example: 1 gives "Lumenary — 1 profile running"; 3 gives "Lumenary — 3 profiles running".
std::string tray_tooltip(size_t running) {
  if (running == 0) return "Lumenary \u2014 no profile running";
  return "Lumenary \u2014 " + std::to_string(running) +
         (running == 1 ? " profile running" : " profiles running");
}

}  // namespace lumenary
