/* A tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus, accepts item
   registrations and prints each registered item as "BUS_NAME OBJECT_PATH" on its own line.
   --refuse-first: the first registration is answered with an error and printed as
   "refused BUS_NAME OBJECT_PATH", as a registration that never reached a host. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* Only this single interface is registered, so callers see exactly these methods, properties and
   signals. */
static const char kInterface[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

/* Registered items, each stored as bus name and object path joined with no separator; the array
   owns the strings and frees them with g_free. */
static GPtrArray* items;
/* Set only by --refuse-first and cleared by the first item registration; host registrations never
   consume it. */
static gboolean refuse_next;

static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                    const gchar* interface, const gchar* method, GVariant* parameters,
                    GDBusMethodInvocation* invocation, gpointer data) {
  (void)path;
  (void)data;
  /* RegisterStatusNotifierHost and any other method skip this block and get the empty success
     reply at the end. */
  if (strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = NULL;
    g_variant_get(parameters, "(&s)", &service);
    /* An item names either its object path (on the caller's connection) or a bus name. */
    const gchar* bus = service[0] == '/' ? sender : service;
    /* Given a bus name such as ":1.42" as the service, the object path defaults to
       /StatusNotifierItem. */
    const gchar* object = service[0] == '/' ? service : "/StatusNotifierItem";
    /* Returning before the item is stored keeps a refused item out of the property and the signal,
       and keeps the invocation from being answered twice. */
    if (refuse_next) {
      refuse_next = FALSE;
      printf("refused %s %s\n", bus, object);
      /* Flushing after each line lets a reader on a pipe see it at once rather than when the
         buffer fills. */
      fflush(stdout);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    gchar* entry = g_strdup_printf("%s%s", bus, object);
    g_ptr_array_add(items, entry);
    printf("%s %s\n", bus, object);
    fflush(stdout);
    g_dbus_connection_emit_signal(connection, NULL, "/StatusNotifierWatcher", interface,
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", entry), NULL);
  }
  g_dbus_method_invocation_return_value(invocation, NULL);
}

static GVariant* on_get(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* property, GError** error, gpointer data) {
  (void)connection;
  (void)sender;
  (void)path;
  (void)interface;
  (void)error;
  (void)data;
  if (strcmp(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (guint i = 0; i < items->len; i++) g_variant_builder_add(&builder, "s", g_ptr_array_index(items, i));
    return g_variant_builder_end(&builder);
  }
  if (strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

static const GDBusInterfaceVTable kVtable = {on_call, on_get, NULL, {0}};

/* Runs once the session connection is up and before the name is acquired, so the watcher object is
   in place by the time "ready" is printed. */
static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name;
  GDBusNodeInfo* info = (GDBusNodeInfo*)data;
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &kVtable, NULL,
                                    NULL, NULL);
}

static void on_name(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)data;
  fprintf(stderr, "could not own %s\n", name);
  /* A host that does not hold the name would receive no registrations, so it stops here with
     status 1 rather than run on. */
  exit(1);
}

int main(int argc, char** argv) {
  /* Only an exact "--refuse-first" as the first argument turns refusal on. */
  refuse_next = argc > 1 && strcmp(argv[1], "--refuse-first") == 0;
  items = g_ptr_array_new_with_free_func(g_free);
  /* The node info is handed to on_bus as user data and never freed, so it lasts for the whole
     process. */
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus,
                 on_name, on_lost, info, NULL);
  /* The loop never quits; the host ends through on_lost or a signal from outside. */
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
