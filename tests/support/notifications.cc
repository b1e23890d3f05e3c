/*
 * Runs a fake freedesktop notification server on a private D-Bus session bus so tests can see
 * which notifications the code sends. The constructor starts the test bus and a thread whose
 * serve() connects, registers the interface, claims the well-known name and runs a GLib loop on
 * its own context. The constructor blocks until serve() reports whether that worked. Incoming
 * notifications are appended to State under a mutex whose condition variable wakes wait_for(). The
 * destructor asks the loop to quit, joins the thread and then takes the bus down.
 */
#include "support/notifications.h"

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace lumenary::testing {

namespace {

// Introspection data for the three methods served. node->interfaces[0] is this single interface,
// and on_call receives every call to it.
constexpr const char* kInterface = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="caps" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
  </interface>
</node>)xml";

}  // namespace

// on_call gets this State as its user data, so it must outlive the object registration, which
// serve() removes before it returns.
struct FakeNotifications::State {
  GTestDBus* bus = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  std::string why;
  bool up = false;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Stays empty until serve() has tried to claim the name, then holds whether it succeeded. The
  // constructor waits on exactly this.
  std::optional<bool> started;
  std::vector<Notification> notes;

  // Runs on the serve thread's loop. Only the first five Notify arguments are read, and "&s"
  // yields pointers into parameters. The returned id is the count of notes so far, so the first
  // notification gets 1 and the second 2, whatever replaces_id says.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    std::string name(method);
    if (name == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      g_variant_get_child(parameters, 0, "&s", &app);
      g_variant_get_child(parameters, 1, "u", &replaces);
      g_variant_get_child(parameters, 2, "&s", &icon);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      guint32 id = 0;
      {
        std::lock_guard<std::mutex> held(self->mutex);
        self->notes.push_back({app, summary, body});
        id = static_cast<guint32>(self->notes.size());
        self->changed.notify_all();
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "GetCapabilities") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new_parsed("(['body'],)"));
    } else {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "lumenary", "1", "1.2"));
    }
  }

  // Making the context thread-default means the method calls registered below are dispatched on
  // this thread's loop.
  void serve(const std::string& address) {
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    // These two flags make this a client of the bus daemon that registers itself, so it has a
    // connection on the bus before RequestName.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    guint registration = 0;
    GDBusNodeInfo* node = nullptr;
    if (connection != nullptr) {
      node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::on_call, nullptr, nullptr, {}};
      registration = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                       node->interfaces[0], &vtable, this, nullptr, &error);
    }
    // owned becomes true only when RequestName replies 1. Any other reply, or an error at any
    // step, leaves it false.
    bool owned = false;
    if (registration != 0) {
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      // The result is reported before the loop runs, so the constructor unblocks whether or not
      // the name was claimed. why receives the GError message or a generic reason.
      std::lock_guard<std::mutex> held(mutex);
      if (!owned) why = error != nullptr ? error->message : "the notification name could not be owned";
      started = owned;
      changed.notify_all();
    }
    if (error != nullptr) g_error_free(error);
    // The loop runs only when the name is owned; otherwise serve() cleans up at once and the
    // thread ends. Cleanup undoes setup in reverse order after the loop quits.
    if (owned) g_main_loop_run(loop);
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (connection != nullptr) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    g_main_context_pop_thread_default(context);
  }
};

FakeNotifications::FakeNotifications() : state_(std::make_unique<State>()) {
  State& s = *state_;
  // Without the daemon binary no bus or thread starts, so ok() is false and why() gives the
  // reason.
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
    s.why = "dbus-daemon is not installed (Debian package dbus)";
    return;
  }
  s.bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(s.bus);
  const gchar* address = g_test_dbus_get_bus_address(s.bus);
  if (address == nullptr) {
    s.why = "the private session bus did not start";
    return;
  }
  s.up = true;
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::string text(address);
  // The lambda captures s by reference. State lives on the heap behind state_, so its address
  // stays fixed for the thread's life.
  s.thread = std::thread([&s, text] { s.serve(text); });
  std::unique_lock<std::mutex> held(s.mutex);
  // Waits up to 30 seconds for serve() to set started. On a timeout, started is still empty and
  // why is set, and the thread is left to be joined in the destructor.
  s.changed.wait_for(held, std::chrono::seconds(30), [&] { return s.started.has_value(); });
  if (!s.started) s.why = "the notification service did not come up";
}

FakeNotifications::~FakeNotifications() {
  State& s = *state_;
  if (s.thread.joinable()) {
    // The quit is queued on the serve thread's context so it runs there. If serve() already
    // returned because the name was not owned, join returns at once.
    g_main_context_invoke(
        s.context,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        s.loop);
    s.thread.join();
  }
  if (s.loop != nullptr) g_main_loop_unref(s.loop);
  if (s.context != nullptr) g_main_context_unref(s.context);
  if (s.bus != nullptr) {
    // up marks a bus that came up, so g_test_dbus_down runs only in that case.
    if (s.up) g_test_dbus_down(s.bus);
    g_object_unref(s.bus);
  }
}

// True only once serve() has reported owning the name; false while started is still empty.
bool FakeNotifications::ok() const {
  std::lock_guard<std::mutex> held(state_->mutex);
  return state_->started.value_or(false);
}

const std::string& FakeNotifications::why() const {
  return state_->why;
}

std::vector<Notification> FakeNotifications::received() const {
  std::lock_guard<std::mutex> held(state_->mutex);
  return state_->notes;
}

// Waits until at least count notifications have arrived since start, and returns false if limit
// passes first. For example, wait_for(2, ...) after one Notify blocks until a second one arrives
// or the time runs out.
bool FakeNotifications::wait_for(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> held(state_->mutex);
  return state_->changed.wait_for(held, limit, [&] { return state_->notes.size() >= count; });
}

}  // namespace lumenary::testing
