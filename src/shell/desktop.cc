#include "shell/desktop.h"

#include <gtk/gtk.h>
#include <keybinder.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "app/page_assets.h"
#include "app/startup.h"
#include "commands/dispatcher.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "icon/letter_icon.h"
#include "shell/bridge_script.h"
#include "shell/tray_menu.h"
#include "system_ui/desktop_open.h"

namespace lumenary {

namespace {

constexpr const char* kApplicationId = "com.lumenary.desktop";
constexpr const char* kPageScheme = "lumenary";
constexpr const char* kPageOrigin = "lumenary://app";
constexpr const char* kPageEntry = "lumenary://app/index.html";
#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";

struct Shortcut {
  const char* accelerator;
  const char* name;
};
constexpr std::array<Shortcut, 2> kShortcuts = {{
    {"<Super><Shift>P", "toggle-app"},
    {"<Super><Shift>L", "launch-last"},
}};

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

std::string reply_text(const Reply& reply) {
  OJson out = OJson::object();
  switch (reply.status) {
    case Reply::Status::Ok:
      out["ok"] = true;
      out["value"] = reply.value;
      break;
    case Reply::Status::CommandFailed:
      out["ok"] = false;
      out["error"] = reply.value;
      break;
    case Reply::Status::BridgeError:
      out["ok"] = false;
      out["error"] = reply.message;
      break;
  }
  return dump_compact(out);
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
    if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
    if (indicator_ != nullptr) g_object_unref(indicator_);
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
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
    std::string script = "window." + std::string(kEventDeliveryFunction) + " && window." +
                         kEventDeliveryFunction + "(" + dump_compact(OJson(std::string(event))) + ", " +
                         dump_compact(payload) + ");";
    post_to_main_loop([this, script] {
      if (view_ == nullptr) return;
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  void refresh_tray_menu() override {
    // The list is read here, on the command's thread; only the GTK work goes to the main loop.
    std::vector<TrayItem> items = tray_menu_items(current_profiles());
    post_to_main_loop([this, items = std::move(items)] { install_tray_menu(items); });
  }

  bool request_quit() override {
    post_to_main_loop([this] {
      if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
    });
    return true;
  }

  void apply_global_shortcuts(bool enabled) override {
    post_to_main_loop([this, enabled] { apply_shortcuts_now(enabled); });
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
    post_to_main_loop([this, prompt, initial_folder, pending] {
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          prompt.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
      if (!initial_folder.empty())
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), initial_folder.c_str());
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
    });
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

  // The window in named steps: the web context with the page's scheme, the bridge's content
  // manager, the web view with its navigation policy, the window around it, the page.
  void build_window() {
    WebKitWebContext* context = make_web_context();
    WebKitUserContentManager* content = make_bridge_content();
    make_web_view(context, content);
    g_object_unref(content);
    g_object_unref(context);
    make_main_window();
    load_page();
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
  }

  WebKitWebContext* make_web_context() {
    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(
        context, kPageScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<Desktop*>(self)->serve_page(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          kPageScheme);
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<Desktop*>(self)->automation_started(session);
                       }),
                       this);
    }
    return context;
  }

  WebKitUserContentManager* make_bridge_content() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::lumenary",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                       static_cast<Desktop*>(self)->bridge_call(message, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName,
                                                                           nullptr);
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    return content;
  }

  void make_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
    WebKitSettings* settings = webkit_settings_new();
    // The inspector only in debug builds.
    webkit_settings_set_enable_developer_extras(settings, kDebugBuild ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, "settings", settings, "is-controlled-by-automation",
                                         options_.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                       return static_cast<Desktop*>(self)->decide_policy(decision, type);
                     }),
                     this);
    // Context menus offer "Open in new window" and reload; the page has its own menus.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                    gpointer) -> gboolean { return kDebugBuild ? FALSE : TRUE; }),
                     nullptr);
  }

  void make_main_window() {
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_widget_set_name(GTK_WIDGET(window_), "main");
    gtk_window_set_role(window_, "main");
    gtk_window_set_title(window_, "Lumenary");
    gtk_window_set_default_size(window_, 1280, 820);
    gtk_widget_set_size_request(GTK_WIDGET(view_), 1080, 720);
    if (!icon_file_.empty() || prepare_icon())
      gtk_window_set_icon_from_file(window_, icon_file_.c_str(), nullptr);
    // Closing only hides: the page and its state stay alive.
    g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  }

  void load_page() {
    page_root_ = page_root();
    if (page_root_) {
      webkit_web_view_load_uri(view_, kPageEntry);
    } else {
      log_line("the page is not built: no index.html beside the program or in the build tree");
      webkit_web_view_load_plain_text(view_, "Lumenary: the page is not built.");
    }
  }

  void setup() {
    apply_shortcuts_now(ctx_->prefs.snapshot().global_shortcuts_enabled);
    tray_items_ = tray_menu_items(current_profiles());
    // The indicator appears once a tray host owns the watcher name, also when it starts later.
    watch_id_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<Desktop*>(self)->create_indicator();
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
          auto* desktop = static_cast<Desktop*>(self);
          if (desktop->indicator_ == nullptr && !desktop->told_no_tray_) {
            desktop->told_no_tray_ = true;
            log_line("no tray host on the session bus; running without a tray icon");
          }
        },
        this, nullptr);
  }

  bool prepare_icon() {
    // The program's icon: its letter on the brand colour, rendered once into the user's cache.
    std::filesystem::path file =
        std::filesystem::path(g_get_user_cache_dir()) / "lumenary" / "lumenary-256.png";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
      std::filesystem::create_directories(file.parent_path(), ec);
      if (auto made = render_letter_png("L", ProfileColor::Blue, 256, file); !made) {
        log_line("could not render the program icon: " + made.error().display());
        return false;
      }
    }
    icon_file_ = file.string();
    return true;
  }

  void automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Lumenary");
    webkit_application_info_set_version(info, LUMENARY_VERSION_MAJOR, LUMENARY_VERSION_MINOR,
                                        LUMENARY_VERSION_PATCH);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the one window the program has.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                       auto* desktop = static_cast<Desktop*>(self);
                       desktop->show_main_window();
                       return desktop->view_;
                     }),
                     this);
  }

  // ---- the page ----

  void serve_page(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    bool own_host = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "app") == 0;
    if (uri != nullptr) g_uri_unref(uri);
    std::optional<PageFile> file;
    if (own_host && page_root_) file = read_page_file(*page_root_, path != nullptr ? path : "/");
    if (!file) {
      GError* error =
          g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path != nullptr ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(file->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string media_type(file->media_type);
    webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Content-Type", media_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri != nullptr ? uri : "";
    std::string_view origin = kPageOrigin;
    bool own = target.substr(0, origin.size()) == origin &&
               (target.size() == origin.size() || target[origin.size()] == '/');
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
      if (auto opened = open_external(ctx_->platform, std::string(target)); !opened) {
        log_line("could not open " + std::string(target) + ": " + opened.error().display());
      }
    } else if (!own) {
      log_line("refused navigation to " + std::string(target));
    }
    return TRUE;
  }

  void bridge_call(JSCValue* message, WebKitScriptMessageReply* reply) {
    std::optional<OJson> request;
    if (jsc_value_is_string(message)) {
      char* text = jsc_value_to_string(message);
      std::string parse_error;
      request = parse_json(text, &parse_error);
      g_free(text);
    }
    std::string command;
    OJson args;
    if (request && request->is_object() && request->contains("command") &&
        (*request)["command"].is_string()) {
      command = (*request)["command"].get<std::string>();
      args = request->contains("args") ? (*request)["args"] : OJson::object();
    }
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    auto answer = [js, reply](std::string text) {
      post_to_main_loop([js, reply, text = std::move(text)] {
        JSCValue* value = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      });
    };
    if (command.empty()) {
      Reply refused;
      refused.status = Reply::Status::BridgeError;
      refused.message = "unreadable bridge message";
      answer(reply_text(refused));
      return;
    }
    dispatch_async(*ctx_, command, args, [answer](Reply r) { answer(reply_text(r)); });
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
  // ---- tray ----

  std::vector<Profile> current_profiles() {
    // profiles.json is only ever replaced whole, so it is read without waiting for a command that
    // holds the store; when it cannot be read the list in memory stands in.
    auto loaded = ProfileStore::load(ctx_->paths().profiles_config);
    if (loaded) return std::move(loaded).value();
    auto guard = ctx_->store->lock();
    return guard.profiles();
  }

  void create_indicator() {
    if (indicator_ != nullptr) return;
    indicator_ = app_indicator_new("lumenary", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icon_file_.empty() || prepare_icon()) {
      std::filesystem::path icon(icon_file_);
      app_indicator_set_icon_theme_path(indicator_, icon.parent_path().c_str());
      app_indicator_set_icon_full(indicator_, icon.stem().c_str(), "Lumenary");
    }
    app_indicator_set_title(indicator_, "Lumenary");
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    install_tray_menu(tray_items_);
  }

  GtkWidget* build_menu(const std::vector<TrayItem>& items) {
    GtkWidget* menu = gtk_menu_new();
    for (const TrayItem& item : items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.title.c_str());
      if (item.kind == TrayItem::Kind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), build_menu(item.children));
      } else if (item.kind == TrayItem::Kind::Quit) {
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                           g_application_quit(G_APPLICATION(static_cast<Desktop*>(self)->app_));
                         }),
                         this);
      } else {
        g_object_set_data_full(G_OBJECT(entry), "tray-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                           const char* id =
                               static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), "tray-id"));
                           static_cast<Desktop*>(self)->tray_chosen(id != nullptr ? id : "");
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);
    return menu;
  }

  void install_tray_menu(const std::vector<TrayItem>& items) {
    tray_items_ = items;
    if (indicator_ == nullptr) return;
    app_indicator_set_menu(indicator_, GTK_MENU(build_menu(items)));
  }

  void tray_chosen(const std::string& id) {
    TrayChoice choice = tray_choice(id);
    if (choice.show_window) show_main_window();
    if (choice.emit) emit("tray-action", choice.payload);
  }

  // ---- shortcuts ----

  void apply_shortcuts_now(bool enabled) {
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
    for (const Shortcut& s : kShortcuts) keybinder_unbind_all(s.accelerator);
    if (!enabled) return;
    for (const Shortcut& s : kShortcuts) {
      // keybinder reports key presses only; a release never reaches the handler.
      gboolean bound = keybinder_bind(
          s.accelerator,
          +[](const char*, void* data) {
            auto* bound_to = static_cast<std::pair<Desktop*, const char*>*>(data);
            bound_to->first->show_main_window();
            bound_to->first->emit("global-shortcut", std::string(bound_to->second));
          },
          &shortcut_targets_[static_cast<size_t>(&s - kShortcuts.data())]);
      if (!bound)
        log_line(std::string("global shortcut ") + s.accelerator +
                 " could not be grabbed; going on without it");
    }
  }

  DesktopOptions options_;
  std::unique_ptr<AppCtx> ctx_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint watch_id_ = 0;
  bool told_no_tray_ = false;
  bool keybinder_ready_ = false;
  std::vector<TrayItem> tray_items_;
  std::mutex choosers_mutex_;
  std::vector<std::shared_ptr<Pending>> choosers_;
  bool quitting_ = false;
  std::optional<std::filesystem::path> page_root_;
  std::string icon_file_;
  std::string csp_ = page_content_security_policy();
  std::array<std::pair<Desktop*, const char*>, 2> shortcut_targets_{
      {{this, kShortcuts[0].name}, {this, kShortcuts[1].name}}};
};

}  // namespace

int run_desktop_program(const DesktopOptions& options) {
  Desktop desktop(options);
  return desktop.run();
}

}  // namespace lumenary
