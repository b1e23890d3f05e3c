#include "shell/desktop.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/application_id.h"
#include "app/startup.h"
#include "control/control.h"
#include "core/event_tap.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "profiles/profile_ops.h"
#include "shell/program_icon.h"
#include "shell/shortcuts.h"
#include "shell/startup_trace.h"
#include "shell/tray.h"
#include "shell/tray_menu.h"
#include "shell/web_view.h"
#include "shell/window_menu.h"

namespace lumenary {

namespace {

// How often the tray's tooltip recounts the running profiles: a profile's app may end at any time
// without a command of ours seeing it.
constexpr guint kTooltipRefreshSeconds = 5;

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// One folder chooser a command thread waits for.
struct Pending {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> chosen;

  void finish(std::optional<std::string> folder) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      chosen = std::move(folder);
      done = true;
    }
    done_cv.notify_all();
  }
};

class Desktop final : public ShellPort {
 public:
  explicit Desktop(DesktopOptions options) : options_(options) {}

  ~Desktop() override {
    // A command still waiting for a folder chooser gets a cancel: the loop that ran the dialog
    // has ended. Worker threads may still emit; they are joined before the widgets go.
    {
      std::lock_guard<std::mutex> lock(choosers_mutex_);
      quitting_ = true;
      for (const auto& pending : choosers_) pending->finish(std::nullopt);
    }
    if (tooltip_timer_ != 0) g_source_remove(tooltip_timer_);
    control_.reset();
    ctx_.reset();
    shortcuts_.reset();
    tray_.reset();
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    page_.reset();
  }

  int run() {
    startup_mark("main");
    paint_page_without_dmabuf();
    auto started = start_core(Platform::host(), *this);
    if (auto* message = std::get_if<std::string>(&started)) {
      std::cerr << *message << "\n";
      return 1;
    }
    ctx_ = std::move(std::get<std::unique_ptr<AppCtx>>(started));
    startup_mark("core started");
    if (!gtk_init_check(nullptr, nullptr)) {
      std::cerr << "failed to run Lumenary desktop shell: cannot open the display\n";
      return 1;
    }
    startup_mark("gtk initialised");
    g_set_application_name("Lumenary");
    GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    app_ = app;
    start_page_early();
    make_shortcuts();
    add_actions();
    g_signal_connect(
        app, "activate",
        G_CALLBACK(+[](GtkApplication*, gpointer self) { static_cast<Desktop*>(self)->activate(); }), this);
    // The program reads its own arguments; the application sees none.
    char name[] = "lumenary";
    char* argv[] = {name, nullptr};
    int status = g_application_run(G_APPLICATION(app), 1, argv);
    app_ = nullptr;
    g_object_unref(app);
    return status;
  }

  // ShellPort: any thread.
  void emit(std::string_view event, const OJson& payload) override {
    tap_event(event, payload);
    post_to_main_loop([this, name = std::string(event), payload] {
      if (page_ != nullptr) page_->deliver(name, payload);
    });
  }

  void refresh_tray_menu() override {
    // The list is read here, on the command's thread; only the GTK work goes to the main loop.
    std::vector<TrayItem> items = tray_menu_items(current_profiles());
    post_to_main_loop([this, items = std::move(items)]() mutable {
      if (tray_ != nullptr) tray_->set_items(std::move(items));
      recount_running();
    });
  }

  bool request_quit() override {
    post_to_main_loop([this] { quit(); });
    return true;
  }

  void apply_global_shortcuts(bool enabled) override {
    post_to_main_loop([this, enabled] {
      if (shortcuts_ != nullptr) shortcuts_->apply(enabled);
    });
  }

  GlobalShortcutsState global_shortcuts_state() override {
    // Made before the application runs, so no command can see it change.
    if (shortcuts_ == nullptr) return ShellPort::global_shortcuts_state();
    return shortcuts_->state();
  }

  std::optional<Result<std::optional<std::string>>> choose_folder(
      const std::string& prompt, const std::string& initial_folder) override {
    // The main loop must stay free to run the dialog; a caller on it falls back to the tools.
    if (on_main_thread() || window_ == nullptr) return std::nullopt;
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard<std::mutex> lock(choosers_mutex_);
      if (quitting_) return Result<std::optional<std::string>>(std::optional<std::string>());
      choosers_.push_back(pending);
    }
    post_to_main_loop(
        [this, prompt, initial_folder, pending] { show_folder_chooser(prompt, initial_folder, pending); });
    std::optional<std::string> chosen;
    {
      std::unique_lock<std::mutex> lock(pending->mutex);
      pending->done_cv.wait(lock, [&] { return pending->done; });
      chosen = pending->chosen;
    }
    std::lock_guard<std::mutex> lock(choosers_mutex_);
    std::erase(choosers_, pending);
    return Result<std::optional<std::string>>(std::move(chosen));
  }

 private:
  // ---- start-up ----

  void activate() {
    if (window_ != nullptr) {
      show_main_window();
      return;
    }
    startup_mark("application activated");
    build_window();
    startup_mark("window shown");
    setup();
    startup_mark("tray and shortcuts set up");
  }

  // The web and network processes take longest to come up, so the page starts loading before
  // anything else the window does, before the application even claims its name on the session
  // bus. A second start seldom gets here (the command line hands over to the running program
  // before it starts this one); when it does, the loading page goes with the process.
  void start_page_early() {
    make_page_view();
    startup_mark("web view made");
    page_->load_page();
    if (!g_application_register(G_APPLICATION(app_), nullptr, nullptr)) return;
    startup_mark("application registered");
  }

  // The web view with the page, the window around it with its header bar and its close rule,
  // then on screen.
  void build_window() {
    make_main_window();
    add_header_bar();
    connect_close();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  void make_page_view() {
    WebViewOptions options;
    options.automation = options_.automation;
    options.data_dir = ctx_->paths().app_support_root / "WebView";
    options.cache_dir = std::filesystem::path(g_get_user_cache_dir()) / "lumenary" / "webview";
    page_ = std::make_unique<PageView>(*ctx_, std::move(options), [this] { show_main_window(); });
  }

  void make_main_window() {
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_role(window_, "main");
    gtk_window_set_title(window_, "Lumenary");
    gtk_window_set_default_size(window_, 1280, 820);
    gtk_widget_set_size_request(page_->widget(), 1080, 720);
    if (auto icon = program_icon_file()) gtk_window_set_icon_from_file(window_, icon->c_str(), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  }

  void add_header_bar() {
    GtkWidget* bar = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(bar), "Lumenary");
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
    GtkWidget* button = gtk_menu_button_new();
    gtk_button_set_image(GTK_BUTTON(button),
                         gtk_image_new_from_icon_name("open-menu-symbolic", GTK_ICON_SIZE_BUTTON));
    gtk_widget_set_tooltip_text(button, "Menu");
    GMenu* menu = build_window_menu();
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(button), G_MENU_MODEL(menu));
    g_object_unref(menu);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(bar), button);
    gtk_window_set_titlebar(window_, bar);
  }

  // With a tray to come back from, closing hides and the page keeps its state; without one
  // nothing would be left to quit with, so closing quits.
  void connect_close() {
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<Desktop*>(self)->close_requested();
                       return TRUE;
                     }),
                     this);
  }

  void close_requested() {
    if (tray_ != nullptr && tray_->host_present()) {
      gtk_widget_hide(GTK_WIDGET(window_));
      return;
    }
    quit();
  }

  void make_shortcuts() {
    GdkDisplay* display = gdk_display_get_default();
    const char* forced = std::getenv("LUMENARY_GLOBAL_SHORTCUTS");
    ShortcutBackend backend = pick_shortcut_backend(display != nullptr ? G_OBJECT_TYPE_NAME(display) : "",
                                                    forced != nullptr ? forced : "");
    shortcuts_ = std::make_unique<GlobalShortcuts>(backend, [this](const std::string& action) {
      show_main_window();
      emit("global-shortcut", action);
    });
  }

  void add_actions() {
    static const GActionEntry kEntries[] = {
        {"check-updates",
         +[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->check_updates(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"about",
         +[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->show_about(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"shortcuts",
         +[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->show_shortcuts(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
        {"quit",
         +[](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->quit(); },
         nullptr,
         nullptr,
         nullptr,
         {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(app_), kEntries, G_N_ELEMENTS(kEntries), this);
    for (const WindowMenuItem& item : kWindowMenu) {
      if (item.accelerator == nullptr) continue;
      const char* accels[] = {item.accelerator, nullptr};
      gtk_application_set_accels_for_action(app_, (std::string("app.") + item.action).c_str(), accels);
    }
  }

  void setup() {
    control_ = start_control(*ctx_);
    shortcuts_->apply(ctx_->prefs.snapshot().global_shortcuts_enabled);
    TrayCallbacks callbacks;
    callbacks.chosen = [this](const std::string& id) { tray_chosen(id); };
    callbacks.quit = [this] { quit(); };
    callbacks.host_changed = [this](bool present) { tray_host_changed(present); };
    tray_ = std::make_unique<Tray>(std::move(callbacks), tray_menu_items(current_profiles()));
    recount_running();
    tooltip_timer_ = g_timeout_add_seconds(
        kTooltipRefreshSeconds,
        +[](gpointer self) -> gboolean {
          static_cast<Desktop*>(self)->recount_running();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  // ---- window ----

 public:
  void show_main_window() {
    post_to_main_loop([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }

 private:
  void quit() {
    if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
  }

  void check_updates() {
    // The page runs the check, as it does for the tray's item.
    tray_chosen("tray-check-updates");
  }

  void show_about() {
    AboutText text = about_text(version_text(), ctx_->paths().app_support_root);
    // The program's own icon: the themed one is not installed when it runs from the build tree.
    GdkPixbuf* logo = nullptr;
    if (auto icon = program_icon_file())
      logo = gdk_pixbuf_new_from_file_at_size(icon->c_str(), 96, 96, nullptr);
    gtk_show_about_dialog(window_, "program-name", "Lumenary", "title", "About Lumenary", "version",
                          text.version.c_str(), "comments", text.comments.c_str(), "license-type",
                          GTK_LICENSE_CUSTOM, "license", text.licence.c_str(), "wrap-license", TRUE, "logo",
                          logo, nullptr);
    if (logo != nullptr) g_object_unref(logo);
  }

  void show_shortcuts() {
    GtkWidget* section = GTK_WIDGET(
        g_object_new(GTK_TYPE_SHORTCUTS_SECTION, "section-name", "shortcuts", "visible", TRUE, nullptr));
    GtkWidget* group = nullptr;
    std::string group_title;
    for (const ShortcutLine& line : shortcut_lines(shortcuts_->state())) {
      if (group == nullptr || line.group != group_title) {
        group_title = line.group;
        group = GTK_WIDGET(
            g_object_new(GTK_TYPE_SHORTCUTS_GROUP, "title", group_title.c_str(), "visible", TRUE, nullptr));
        gtk_container_add(GTK_CONTAINER(section), group);
      }
      GtkWidget* shortcut = GTK_WIDGET(g_object_new(GTK_TYPE_SHORTCUTS_SHORTCUT, "title", line.title.c_str(),
                                                    "accelerator", line.accelerator.c_str(), "subtitle",
                                                    line.note.c_str(), "visible", TRUE, nullptr));
      gtk_container_add(GTK_CONTAINER(group), shortcut);
    }
    GtkWidget* shortcuts = GTK_WIDGET(
        g_object_new(GTK_TYPE_SHORTCUTS_WINDOW, "title", "Keyboard shortcuts", "modal", TRUE, nullptr));
    gtk_container_add(GTK_CONTAINER(shortcuts), section);
    gtk_window_set_transient_for(GTK_WINDOW(shortcuts), window_);
    gtk_widget_show_all(shortcuts);
  }

  static std::string version_text() {
    return std::to_string(LUMENARY_VERSION_MAJOR) + "." + std::to_string(LUMENARY_VERSION_MINOR) + "." +
           std::to_string(LUMENARY_VERSION_PATCH);
  }

  void tray_host_changed(bool present) {
    if (present) {
      log_line("a tray host is on the session bus; closing the window hides it");
      return;
    }
    log_line("the tray host left the session bus; closing the window quits");
    // A hidden window could not come back through a tray that is gone.
    if (window_ != nullptr && !gtk_widget_get_visible(GTK_WIDGET(window_))) show_main_window();
  }

  void show_folder_chooser(const std::string& prompt, const std::string& initial_folder,
                           const std::shared_ptr<Pending>& pending) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        prompt.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (!initial_folder.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial_folder.c_str());
    auto* slot = new std::shared_ptr<Pending>(pending);
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = file;
              g_free(file);
            }
          }
          p->finish(std::move(chosen));
          g_object_unref(d);
        }),
        slot, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
        GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- tray ----

  std::vector<Profile> current_profiles() {
    // profiles.json is only ever replaced whole, so it is read without waiting for a command that
    // holds the store; when it cannot be read the list in memory stands in.
    auto loaded = ProfileStore::load(ctx_->paths().profiles_config);
    if (loaded) return std::move(loaded).value();
    auto guard = ctx_->store->lock();
    return guard.profiles();
  }

  // On the pool: counting reads the store and the process table.
  void recount_running() {
    ctx_->pool.spawn([this] {
      auto metadata = app_metadata_json(*ctx_);
      if (!metadata) return;
      size_t running = (*metadata)["runningCount"].get<size_t>();
      post_to_main_loop([this, running] {
        if (tray_ != nullptr) tray_->set_tooltip(tray_tooltip(running));
      });
    });
  }

  void tray_chosen(const std::string& id) {
    TrayChoice choice = tray_choice(id);
    if (choice.show_window) show_main_window();
    if (choice.emit) emit("tray-action", choice.payload);
  }

  DesktopOptions options_;
  std::unique_ptr<AppCtx> ctx_;
  std::unique_ptr<ControlService> control_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<PageView> page_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  guint tooltip_timer_ = 0;
  std::mutex choosers_mutex_;
  std::vector<std::shared_ptr<Pending>> choosers_;
  bool quitting_ = false;
};

}  // namespace

int run_desktop_program(const DesktopOptions& options) {
  Desktop desktop(options);
  return desktop.run();
}

}  // namespace lumenary
