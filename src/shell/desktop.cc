#include "shell/desktop.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/startup.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "shell/program_icon.h"
#include "shell/shortcuts.h"
#include "shell/tray.h"
#include "shell/tray_menu.h"
#include "shell/web_view.h"

namespace lumenary {

namespace {

constexpr const char* kApplicationId = "com.lumenary.desktop";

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
    ctx_.reset();
    shortcuts_.reset();
    tray_.reset();
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
    page_.reset();
  }

  int run() {
    auto started = start_core(Platform::host(), *this);
    if (auto* message = std::get_if<std::string>(&started)) {
      std::cerr << *message << "\n";
      return 1;
    }
    ctx_ = std::move(std::get<std::unique_ptr<AppCtx>>(started));
    if (!gtk_init_check(nullptr, nullptr)) {
      std::cerr << "failed to run Lumenary desktop shell: cannot open the display\n";
      return 1;
    }
    g_set_application_name("Lumenary");
    GtkApplication* app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    app_ = app;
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
    post_to_main_loop([this, name = std::string(event), payload] {
      if (page_ != nullptr) page_->deliver(name, payload);
    });
  }

  void refresh_tray_menu() override {
    // The list is read here, on the command's thread; only the GTK work goes to the main loop.
    std::vector<TrayItem> items = tray_menu_items(current_profiles());
    post_to_main_loop([this, items = std::move(items)]() mutable {
      if (tray_ != nullptr) tray_->set_items(std::move(items));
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

  std::optional<Result<std::optional<std::string>>> choose_folder(const std::string& prompt) override {
    // The main loop must stay free to run the dialog; a caller on it falls back to the tools.
    if (on_main_thread() || window_ == nullptr) return std::nullopt;
    auto pending = std::make_shared<Pending>();
    {
      std::lock_guard<std::mutex> lock(choosers_mutex_);
      if (quitting_) return Result<std::optional<std::string>>(std::optional<std::string>());
      choosers_.push_back(pending);
    }
    post_to_main_loop([this, prompt, pending] { show_folder_chooser(prompt, pending); });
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
    build_window();
    setup();
  }

  // The web view with the page, the window around it, then on screen.
  void build_window() {
    make_page_view();
    make_main_window();
    page_->load_page();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  void make_page_view() {
    WebViewOptions options;
    options.automation = options_.automation;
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
    // Closing only hides: the page and its state stay alive.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  }

  void setup() {
    shortcuts_ = std::make_unique<GlobalShortcuts>([this](const std::string& action) {
      show_main_window();
      emit("global-shortcut", action);
    });
    shortcuts_->apply(ctx_->prefs.snapshot().global_shortcuts_enabled);
    TrayCallbacks callbacks;
    callbacks.chosen = [this](const std::string& id) { tray_chosen(id); };
    callbacks.quit = [this] { quit(); };
    tray_ = std::make_unique<Tray>(std::move(callbacks), tray_menu_items(current_profiles()));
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

  void show_folder_chooser(const std::string& prompt, const std::shared_ptr<Pending>& pending) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        prompt.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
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

  void tray_chosen(const std::string& id) {
    TrayChoice choice = tray_choice(id);
    if (choice.show_window) show_main_window();
    if (choice.emit) emit("tray-action", choice.payload);
  }

  DesktopOptions options_;
  std::unique_ptr<AppCtx> ctx_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<PageView> page_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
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
