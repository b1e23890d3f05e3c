#include "second_start.h"

#include <gio/gio.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdlib>
#include <string>

#include "app/application_id.h"

namespace lumenary {

namespace {

// Generous for a local bus on a loaded machine, short enough that a wedged bus or window only
// delays the fallback start, which then asks again on its own.
constexpr guint kConnectTimeoutMs = 2000;
constexpr int kCallTimeoutMs = 2000;

// The session bus's address as GDBus finds it, minus X11 autolaunch: starting a bus daemon here
// would cost more than the start it is meant to save, and the desktop program does it itself.
std::string session_bus_address() {
  const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (given != nullptr) return given;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

struct Connecting {
  GDBusConnection* connection = nullptr;
  bool done = false;
  bool timed_out = false;
};

// Connects and says hello within kConnectTimeoutMs, on a private context: nothing else of the
// program runs a loop yet.
GDBusConnection* connect_bus(const std::string& address) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  // Left behind on a timeout: the pending callback may still name it, and the process is about to
  // exec or exit.
  auto* state = new Connecting;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Connecting*>(data);
        s->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
        s->done = true;
      },
      state);
  GSource* timer = g_timeout_source_new(kConnectTimeoutMs);
  g_source_set_callback(
      timer,
      +[](gpointer data) -> gboolean {
        static_cast<Connecting*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      state, nullptr);
  g_source_attach(timer, context);
  while (!state->done && !state->timed_out) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_main_context_pop_thread_default(context);
  if (!state->done) return nullptr;
  GDBusConnection* connection = state->connection;
  delete state;
  g_main_context_unref(context);
  return connection;
}

bool name_has_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kApplicationId), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

// What GApplication sends with a remote activation: the working folder, and the tokens that let
// the window manager give the presented window the focus.
GVariant* platform_data() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  gchar* cwd = g_get_current_dir();
  g_variant_builder_add(&builder, "{sv}", "cwd", g_variant_new_bytestring(cwd));
  g_free(cwd);
  for (const auto& [variable, key] : {std::pair{"DESKTOP_STARTUP_ID", "desktop-startup-id"},
                                      std::pair{"XDG_ACTIVATION_TOKEN", "activation-token"}}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0' && g_utf8_validate(value, -1, nullptr))
      g_variant_builder_add(&builder, "{sv}", key, g_variant_new_string(value));
  }
  return g_variant_builder_end(&builder);
}

bool activate(GDBusConnection* bus) {
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kApplicationId, kApplicationObjectPath, "org.freedesktop.Application",
                                  "Activate", g_variant_new("(@a{sv})", platform_data()), nullptr,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace

bool activate_running_desktop() {
  std::string address = session_bus_address();
  if (address.empty()) return false;
  GDBusConnection* bus = connect_bus(address);
  if (bus == nullptr) return false;
  bool done = name_has_owner(bus) && activate(bus);
  // The reply came, so the call was delivered; nothing is left to flush.
  g_object_unref(bus);
  return done;
}

}  // namespace lumenary
