#include "shell/tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "core/log.h"
#include "shell/program_icon.h"

namespace lumenary {

namespace {
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
// How long a present host may take to accept the item, and how often it is made again before
// the program gives up on the tray for this host.
constexpr guint kRegistrationSeconds = 3;
constexpr int kRegistrationAttempts = 3;
}  // namespace

Tray::Tray(TrayCallbacks callbacks, std::vector<TrayItem> items)
    : callbacks_(std::move(callbacks)), items_(std::move(items)) {
  // The indicator appears once a tray host owns the watcher name, also when it starts later.
  watch_id_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Tray*>(self)->host_appeared();
      },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->host_vanished(); }, this,
      nullptr);
}

Tray::~Tray() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (registration_check_ != 0) g_source_remove(registration_check_);
  if (indicator_ != nullptr) {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }
}

void Tray::host_appeared() {
  create_indicator();
  host_present_ = true;
  registration_attempts_ = 0;
  watch_registration();
  if (callbacks_.host_changed) callbacks_.host_changed(true);
}

// AppIndicator registers the item by itself, but now and then its registration never reaches
// the host (seen here as a D-Bus proxy made without its connection), and the item stays away
// for as long as the program runs. An item made again registers.
void Tray::watch_registration() {
  if (registration_check_ != 0 || registered_) return;
  registration_check_ = g_timeout_add_seconds(
      kRegistrationSeconds,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Tray*>(data);
        self->registration_check_ = 0;
        if (!self->host_present_ || self->registered_ || self->indicator_ == nullptr) return G_SOURCE_REMOVE;
        if (++self->registration_attempts_ > kRegistrationAttempts) {
          log_line("the tray host did not take the tray icon; running without it");
          return G_SOURCE_REMOVE;
        }
        log_line("the tray icon did not register with the tray host; making it again");
        g_signal_handlers_disconnect_by_data(self->indicator_, self);
        g_object_unref(self->indicator_);
        self->indicator_ = nullptr;
        self->create_indicator();
        self->watch_registration();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::host_vanished() {
  if (indicator_ == nullptr && !told_no_tray_) {
    told_no_tray_ = true;
    log_line("no tray host on the session bus; running without a tray icon");
  }
  bool was_present = host_present_;
  host_present_ = false;
  if (was_present && callbacks_.host_changed) callbacks_.host_changed(false);
}

void Tray::create_indicator() {
  if (indicator_ != nullptr) return;
  indicator_ = app_indicator_new("lumenary", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  registered_ = false;
  g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                     // Only the current item: an item is disconnected before it is dropped.
                     static_cast<Tray*>(self)->registered_ = connected;
                   }),
                   this);
  // Without a tray host AppIndicator would put up an XEmbed status icon of its own; the program
  // has its own rule for that case (closing the window quits), and that fallback crashes when
  // the host leaves.
  AppIndicatorClass* indicator_class = APP_INDICATOR_GET_CLASS(indicator_);
  indicator_class->fallback = [](AppIndicator*) -> GtkStatusIcon* { return nullptr; };
  indicator_class->unfallback = [](AppIndicator*, GtkStatusIcon*) {};
  // The symbolic icon follows the panel's colours; the program's coloured icon only stands in
  // when it is missing.
  if (auto icon = tray_icon_file()) {
    app_indicator_set_icon_theme_path(indicator_, icon->parent_path().c_str());
    app_indicator_set_icon_full(indicator_, kTrayIconName, "Lumenary");
  } else if (auto fallback = program_icon_file()) {
    app_indicator_set_icon_theme_path(indicator_, fallback->parent_path().c_str());
    app_indicator_set_icon_full(indicator_, fallback->stem().c_str(), "Lumenary");
  }
  // AppIndicator has no tooltip of its own; the item's title is what tray hosts show instead.
  app_indicator_set_title(indicator_, tooltip_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  set_items(items_);
}

GtkWidget* Tray::build_menu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const TrayItem& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
    if (item.kind == TrayItem::Kind::Submenu) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
    } else if (item.kind == TrayItem::Kind::Quit) {
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<Tray*>(self)->callbacks_.quit();
                       }),
                       this);
    } else {
      g_object_set_data_full(G_OBJECT(entry), "tray-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                         const char* id =
                             static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "tray-id"));
                         static_cast<Tray*>(self)->callbacks_.chosen(id != nullptr ? id : "");
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

void Tray::set_tooltip(const std::string& text) {
  if (text == tooltip_) return;
  tooltip_ = text;
  if (indicator_ == nullptr) return;
  app_indicator_set_title(indicator_, tooltip_.c_str());
}

void Tray::set_items(std::vector<TrayItem> items) {
  items_ = std::move(items);
  if (indicator_ == nullptr) return;
  app_indicator_set_menu(indicator_, GTK_MENU(build_menu(items_)));
}

}  // namespace lumenary
