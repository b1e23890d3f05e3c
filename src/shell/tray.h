// The tray icon: a StatusNotifierItem through AppIndicator, shown while a tray host owns the
// watcher name on the session bus.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/tray_menu.h"

typedef struct _AppIndicator AppIndicator;

namespace lumenary {

struct TrayCallbacks {
  // An item of the menu other than quit was chosen: its identifier.
  std::function<void(const std::string& id)> chosen;
  std::function<void()> quit;
  // A tray host came or went.
  std::function<void(bool present)> host_changed;
};

// Main thread only.
class Tray {
 public:
  Tray(TrayCallbacks callbacks, std::vector<TrayItem> items);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the menu; kept for an icon made later when there is none yet.
  void set_items(std::vector<TrayItem> items);
  void set_tooltip(const std::string& text);
  bool host_present() const { return host_present_; }

 private:
  void host_appeared();
  void host_vanished();
  void create_indicator();
  // Makes the item again when it has not registered with a present host in time.
  void watch_registration();
  GtkWidget* build_menu(const std::vector<TrayItem>& items);

  TrayCallbacks callbacks_;
  std::vector<TrayItem> items_;
  std::string tooltip_ = tray_tooltip(0);
  AppIndicator* indicator_ = nullptr;
  guint watch_id_ = 0;
  guint registration_check_ = 0;
  int registration_attempts_ = 0;
  bool registered_ = false;
  bool host_present_ = false;
  bool told_no_tray_ = false;
};

}  // namespace lumenary
