/*
 * Grabs the two global shortcuts either on the X server through keybinder or through the desktop's
 * GlobalShortcuts portal on the session bus, and publishes the outcome as a GlobalShortcutsState
 * that state() hands to any thread under a mutex. GlobalShortcuts picks the backend once, at
 * construction. On X11, apply() drops and redoes the grabs on every call. On the portal it moves
 * PortalShortcuts through Idle, Asking and Bound by a chain of asynchronous steps: a version
 * check, CreateSession, then BindShortcuts. Afterwards the Activated, ShortcutsChanged and Closed
 * signals keep the state current. A generation counter, raised whenever the preference goes off,
 * lets answers from an abandoned chain be dropped.
 */
#include "shell/shortcuts.h"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <vector>

#include "core/log.h"

namespace lumenary {

// A forced value counts only when it is "portal"; any other value falls back to the display type.
// An X11 display with forced "" gives X11, and a display type that is neither Wayland nor X11
// gives None.
ShortcutBackend pick_shortcut_backend(std::string_view gdk_display_type, std::string_view forced) {
  if (forced == "portal" || gdk_display_type == "GdkWaylandDisplay") return ShortcutBackend::Portal;
  if (gdk_display_type == "GdkX11Display") return ShortcutBackend::X11;
  return ShortcutBackend::None;
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Applies to every portal call, including the version check; a call that gets no reply within 30
// seconds finishes with an error.
constexpr int kPortalTimeoutMs = 30000;

// Linear search of kGlobalShortcuts, so an action id that the portal reports but that this program
// never registered yields nullptr.
const GlobalShortcut* shortcut_for(std::string_view action) {
  for (const GlobalShortcut& s : kGlobalShortcuts)
    if (action == s.action) return &s;
  return nullptr;
}

}  // namespace

// The portal's session: created, bound once the user confirms, closed when the preference goes
// off. Every answer of the portal comes as a Response signal on a request object whose path the
// caller can know in advance, so the signal is subscribed before the call is made.
class PortalShortcuts {
 public:
  explicit PortalShortcuts(GlobalShortcuts& owner) : owner_(owner), cancel_(g_cancellable_new()) {}

  ~PortalShortcuts() {
    g_cancellable_cancel(cancel_);
    close_session();
    if (bus_ != nullptr) {
      for (guint id : pending_) g_dbus_connection_signal_unsubscribe(bus_, id);
      g_object_unref(bus_);
    }
    g_object_unref(cancel_);
  }

  // Turning off raises generation_ first, so that callbacks still in flight see a different
  // generation and are dropped instead of advancing a chain that is no longer wanted.
  void apply(bool enabled) {
    if (!enabled) {
      ++generation_;
      close_session();
      phase_ = Phase::Idle;
      report({}, kShortcutsTurnedOff);
      return;
    }
    // Asking or Bound keeps the current session, so calling apply(true) again does not open a
    // second dialog.
    if (phase_ != Phase::Idle) return;  // asked already, or bound
    if (bus_ == nullptr) {
      GError* error = nullptr;
      bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (bus_ == nullptr) {
        log_line(std::string("no session bus for the global shortcuts portal: ") + error->message);
        g_error_free(error);
        unavailable(kShortcutsNoPortal);
        return;
      }
      // The request path uses the unique bus name without its colon and with dots as underscores:
      // ":1.42" becomes "1_42". It is worked out once for each connection.
      sender_ = g_dbus_connection_get_unique_name(bus_);
      if (!sender_.empty() && sender_[0] == ':') sender_.erase(0, 1);
      for (char& c : sender_)
        if (c == '.') c = '_';
    }
    phase_ = Phase::Asking;
    report({}, kShortcutsAwaiting);
    check_portal();
  }

 private:
  enum class Phase { Idle, Asking, Bound };

  // Heap-allocated context for one asynchronous step. In check_portal the completion callback owns
  // it; in request the signal subscription's destroy notifier frees it.
  struct Call {
    PortalShortcuts* self;
    unsigned generation;
    guint subscription = 0;
    std::function<void(guint32, GVariant*)> on_response;
  };

  // Every portal state names the backend "portal"; a null reason leaves unavailable_reason as the
  // state's default.
  void report(std::vector<std::pair<std::string, std::string>> bindings, const char* reason) {
    GlobalShortcutsState state;
    state.backend = "portal";
    state.bindings = std::move(bindings);
    if (reason != nullptr) state.unavailable_reason = reason;
    owner_.set_state(std::move(state));
  }

  // Unlike report, this leaves the backend unnamed, so the state shows no portal in use at all.
  void unavailable(const char* reason) {
    GlobalShortcutsState state;
    state.unavailable_reason = reason;
    owner_.set_state(std::move(state));
    phase_ = Phase::Idle;
  }

  // Reading the interface's version property is a cheap probe; an error here means the portal or
  // its GlobalShortcuts interface is absent.
  void check_portal() {
    unsigned generation = generation_;
    auto* call = new Call{this, generation, 0, {}};
    g_dbus_connection_call(
        bus_, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        kPortalTimeoutMs, cancel_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> c(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            std::string message = error->message;
            g_error_free(error);
            // Cancellation happens only in the destructor, so this check returns before touching
            // self, which is already gone. A changed generation means the preference went off
            // meanwhile.
            if (cancelled || c->generation != c->self->generation_) return;
            log_line("no global shortcuts portal on the session bus; going on without global shortcuts (" +
                     message + ")");
            c->self->unavailable(kShortcutsNoPortal);
            return;
          }
          g_variant_unref(reply);
          if (c->generation == c->self->generation_) c->self->create_session();
        },
        call);
  }

  // Handle tokens only need to be unique within this connection; the first call gives "lumenary1".
  std::string next_token() { return "lumenary" + std::to_string(++tokens_); }

  // Calls `method` with `parameters` (whose options carry `token` as handle_token) and hands the
  // Response to `on_response`; a failed call counts as a refusal.
  void request(const char* method, GVariant* parameters, const std::string& token,
               std::function<void(guint32, GVariant*)> on_response) {
    // The portal creates its request object at this path, so subscribing before the call cannot
    // miss a Response that arrives quickly.
    std::string path = std::string(kPortalPath) + "/request/" + sender_ + "/" + token;
    auto* call = new Call{this, generation_, 0, std::move(on_response)};
    call->subscription = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kRequestInterface, "Response", path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* response, gpointer data) {
          auto* c = static_cast<Call*>(data);
          // A Response with an unexpected signature is treated as code 2; codes other than 1 are
          // reported as refused.
          guint32 code = 2;
          GVariant* results = nullptr;
          if (g_variant_is_of_type(response, G_VARIANT_TYPE("(ua{sv})")))
            g_variant_get(response, "(u@a{sv})", &code, &results);
          auto self = c->self;
          // The handler, self and the generation test are taken out before unsubscribing, because
          // unsubscribing runs the destroy notifier that deletes c.
          auto handler = std::move(c->on_response);
          bool current = c->generation == self->generation_;
          // Removing the id from pending_ tells the failure callback that a Response already
          // arrived.
          std::erase(self->pending_, c->subscription);
          // Frees `c`.
          g_dbus_connection_signal_unsubscribe(connection, c->subscription);
          if (current)
            handler(code, results);
          else if (code == 0 && results != nullptr)
            self->close_stale(results);
          if (results != nullptr) g_variant_unref(results);
        },
        call, [](gpointer data) { delete static_cast<Call*>(data); });
    pending_.push_back(call->subscription);
    guint subscription = call->subscription;
    auto* failed = new std::pair<PortalShortcuts*, guint>(this, subscription);
    g_dbus_connection_call(
        bus_, kPortalName, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, cancel_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::pair<PortalShortcuts*, guint>> f(
              static_cast<std::pair<PortalShortcuts*, guint>*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            return;
          }
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          std::string message = error->message;
          g_error_free(error);
          if (cancelled) return;
          PortalShortcuts* self = f->first;
          log_line("the global shortcuts portal refused a call: " + message);
          // If the id is gone, the Response was already handled and this failure is ignored.
          // Otherwise unsubscribing frees the Call and the step is counted as a refusal.
          if (std::erase(self->pending_, f->second) == 0) return;
          g_dbus_connection_signal_unsubscribe(self->bus_, f->second);
          self->phase_ = Phase::Idle;
          self->report({}, kShortcutsRefused);
        },
        failed);
  }

  void create_session() {
    std::string token = next_token();
    std::string session_token = next_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    request("CreateSession", g_variant_new("(a{sv})", &options), token,
            [this](guint32 code, GVariant* results) {
              const char* session = nullptr;
              if (code != 0 || results == nullptr ||
                  !(g_variant_lookup(results, "session_handle", "&s", &session) ||
                    g_variant_lookup(results, "session_handle", "&o", &session))) {
                phase_ = Phase::Idle;
                report({}, code == 1 ? kShortcutsDeclined : kShortcutsRefused);
                return;
              }
              session_ = session;
              // The signal subscriptions come before bind(), so Activated and ShortcutsChanged for
              // the new session are not missed.
              watch_session();
              bind();
            });
  }

  // The signals name the session in their first argument, an object path, which a bus match on
  // arg0 (strings only) cannot select; the handlers compare it themselves.
  void watch_session() {
    activated_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
          auto* self = static_cast<PortalShortcuts*>(data);
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
          const char* session = nullptr;
          const char* id = nullptr;
          g_variant_get_child(parameters, 0, "&o", &session);
          g_variant_get_child(parameters, 1, "&s", &id);
          // Presses from another session, or for an id that is not one of ours, are ignored.
          if (self->session_ == session && shortcut_for(id) != nullptr) self->owner_.activate(id);
        },
        this, nullptr);
    changed_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kShortcutsInterface, "ShortcutsChanged", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
            gpointer data) {
          if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
          const char* session = nullptr;
          g_variant_get_child(parameters, 0, "&o", &session);
          if (static_cast<PortalShortcuts*>(data)->session_ != session) return;
          GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
          // A rebinding in the desktop's settings replaces the reported keys in the same way as
          // the initial bind.
          static_cast<PortalShortcuts*>(data)->take_bindings(shortcuts);
          g_variant_unref(shortcuts);
        },
        this, nullptr);
    closed_ = g_dbus_connection_signal_subscribe(
        bus_, kPortalName, kSessionInterface, "Closed", session_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
            gpointer data) {
          auto* self = static_cast<PortalShortcuts*>(data);
          // The desktop has closed the session itself, so only local subscriptions are dropped and
          // no Close call is sent.
          self->forget_session();
          self->phase_ = Phase::Idle;
          self->report({}, kShortcutsEnded);
        },
        this, nullptr);
  }

  void bind() {
    std::string token = next_token();
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    for (const GlobalShortcut& s : kGlobalShortcuts) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(s.description));
      g_variant_builder_add(&props, "{sv}", "preferred_trigger", g_variant_new_string(s.trigger));
      g_variant_builder_add(&shortcuts, "(sa{sv})", s.action, &props);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // The empty string is the parent-window identifier, so the dialog is tied to no window.
    GVariant* parameters = g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &shortcuts, "", &options);
    request("BindShortcuts", parameters, token, [this](guint32 code, GVariant* results) {
      GVariant* bound = results != nullptr
                            ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"))
                            : nullptr;
      // On failure the session just created is closed, so a later apply(true) starts again from
      // CreateSession.
      if (code != 0 || bound == nullptr) {
        if (bound != nullptr) g_variant_unref(bound);
        close_session();
        phase_ = Phase::Idle;
        report({}, code == 1 ? kShortcutsDeclined : kShortcutsRefused);
        return;
      }
      phase_ = Phase::Bound;
      take_bindings(bound);
      g_variant_unref(bound);
    });
  }

  // The keys the desktop assigned, in our order; a shortcut it left without keys is not bound.
  void take_bindings(GVariant* shortcuts) {
    // The outer loop over kGlobalShortcuts fixes the order. If the desktop returns only toggle-app
    // with keys, one binding results: fewer than two, so the reason is kShortcutsNoKeys.
    std::vector<std::pair<std::string, std::string>> bindings;
    for (const GlobalShortcut& s : kGlobalShortcuts) {
      GVariantIter iter;
      g_variant_iter_init(&iter, shortcuts);
      const char* id = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
        const char* keys = nullptr;
        if (g_strcmp0(id, s.action) == 0 && g_variant_lookup(props, "trigger_description", "&s", &keys) &&
            keys[0] != '\0') {
          bindings.emplace_back(s.action, keys);
        }
        g_variant_unref(props);
      }
    }
    bool complete = bindings.size() == kGlobalShortcuts.size();
    report(std::move(bindings), complete ? nullptr : kShortcutsNoKeys);
  }

  void forget_session() {
    // Zeroing each id makes a second call harmless, for example close_session after the Closed
    // signal.
    for (guint* id : {&activated_, &changed_, &closed_}) {
      if (*id != 0) g_dbus_connection_signal_unsubscribe(bus_, *id);
      *id = 0;
    }
    session_.clear();
  }

  void close_session() {
    if (session_.empty()) return;
    g_dbus_connection_call(bus_, kPortalName, session_.c_str(), kSessionInterface, "Close", nullptr, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, nullptr, nullptr);
    // Close is fire-and-forget; the flush sends it out before the destructor releases the
    // connection.
    g_dbus_connection_flush(bus_, nullptr, nullptr, nullptr);
    forget_session();
  }

  // A session the portal made after the preference went off.
  void close_stale(GVariant* results) {
    const char* session = nullptr;
    if (g_variant_lookup(results, "session_handle", "&s", &session) ||
        g_variant_lookup(results, "session_handle", "&o", &session)) {
      // The handle comes from the bus, so it is checked as an object path before it is used as
      // one.
      if (g_variant_is_object_path(session))
        g_dbus_connection_call(bus_, kPortalName, session, kSessionInterface, "Close", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, nullptr, nullptr, nullptr);
    }
  }

  GlobalShortcuts& owner_;
  GCancellable* cancel_;
  GDBusConnection* bus_ = nullptr;
  std::string sender_;
  Phase phase_ = Phase::Idle;
  unsigned generation_ = 0;
  unsigned tokens_ = 0;
  std::string session_;
  std::vector<guint> pending_;
  guint activated_ = 0;
  guint changed_ = 0;
  guint closed_ = 0;
};

GlobalShortcuts::GlobalShortcuts(ShortcutBackend backend,
                                 std::function<void(const std::string& action)> activated)
    : backend_(backend), activated_(std::move(activated)) {
  // keybinder hands back only a pointer; each Target ties a grab to its owner and action. Copying
  // is deleted, so these addresses stay valid for the object's lifetime.
  for (size_t i = 0; i < kGlobalShortcuts.size(); ++i) targets_[i] = {this, kGlobalShortcuts[i].action};
  if (backend_ == ShortcutBackend::Portal) portal_ = std::make_unique<PortalShortcuts>(*this);
  if (backend_ == ShortcutBackend::None) state_.unavailable_reason = kShortcutsNoDisplay;
}

GlobalShortcuts::~GlobalShortcuts() {
  // The portal goes first, closing its session while the owner it reports to still exists.
  portal_.reset();
  // Unbinding happens only once keybinder_init has run, which apply_x11 does on its first call.
  if (!keybinder_ready_) return;
  for (const GlobalShortcut& s : kGlobalShortcuts) keybinder_unbind_all(s.accelerator);
}

GlobalShortcutsState GlobalShortcuts::state() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return state_;
}

void GlobalShortcuts::set_state(GlobalShortcutsState state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  state_ = std::move(state);
}

void GlobalShortcuts::activate(const std::string& action) {
  activated_(action);
}

void GlobalShortcuts::apply(bool enabled) {
  switch (backend_) {
    case ShortcutBackend::X11:
      apply_x11(enabled);
      break;
    case ShortcutBackend::Portal:
      portal_->apply(enabled);
      break;
    case ShortcutBackend::None:
      if (enabled)
        log_line("global shortcuts need an X11 session or the desktop's portal; going on without them");
      break;
  }
}

void GlobalShortcuts::apply_x11(bool enabled) {
  if (!keybinder_ready_) {
    keybinder_init();
    // Bindings name the keys and modifiers as pressed: Shift is part of the combination, not
    // consumed into the key's shifted symbol.
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_ready_ = true;
  }
  // Every earlier grab is dropped first, so repeated calls never stack a second handler on the
  // same keys.
  for (const GlobalShortcut& s : kGlobalShortcuts) keybinder_unbind_all(s.accelerator);
  GlobalShortcutsState state;
  // The backend is named even when off, so the state tells which way the shortcuts would go.
  state.backend = "x11";
  if (!enabled) {
    state.unavailable_reason = kShortcutsTurnedOff;
    set_state(std::move(state));
    return;
  }
  std::vector<std::string> taken;
  for (size_t i = 0; i < kGlobalShortcuts.size(); ++i) {
    // keybinder reports key presses only; a release never reaches the handler.
    gboolean bound = keybinder_bind(
        kGlobalShortcuts[i].accelerator,
        +[](const char*, void* data) {
          auto* target = static_cast<Target*>(data);
          target->owner->activate(target->action);
        },
        &targets_[i]);
    // A failed grab leaves that shortcut out of bindings while the other one may still work.
    if (bound) {
      state.bindings.emplace_back(kGlobalShortcuts[i].action, kGlobalShortcuts[i].keys);
    } else {
      taken.push_back(kGlobalShortcuts[i].keys);
      log_line(std::string("global shortcut ") + kGlobalShortcuts[i].accelerator +
               " could not be grabbed; going on without it");
    }
  }
  if (!taken.empty()) {
    std::string reason;
    // With both keys held elsewhere, the reason reads "Super+Shift+P, Super+Shift+L taken by
    // another program".
    for (const std::string& keys : taken) reason += (reason.empty() ? "" : ", ") + keys;
    state.unavailable_reason = reason + " taken by another program";
  }
  set_state(std::move(state));
}

}  // namespace lumenary
