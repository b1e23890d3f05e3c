/* A running desktop program as the session bus sees it: owns com.lumenary.desktop and answers
   org.freedesktop.Application at /com/lumenary/desktop, as GApplication exports it.

   Usage: fake_application RECORD [--refuse]
   Once the name is its own it creates RECORD.ready. Each Activate appends to RECORD the line
   "activate", one line "KEY VALUE" per platform-data entry holding a string or a byte string,
   and "--end--"; with --refuse it then answers with an error instead of a reply. */
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

/* The interface declares Open and ActivateAction beside Activate so it has the same methods a
   caller may look for, but on_call answers only Activate; the other two get an error. */
static const char kXml[] =
    "<node><interface name='org.freedesktop.Application'>"
    "<method name='Activate'><arg type='a{sv}' direction='in'/></method>"
    "<method name='Open'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='a{sv}' direction='in'/></method>"
    "<method name='ActivateAction'><arg type='s' direction='in'/><arg type='av' direction='in'/>"
    "<arg type='a{sv}' direction='in'/></method>"
    "</interface></node>";

/* The RECORD path from the command line, set by main before the loop runs; on_acquired derives the
   RECORD.ready name from it and append writes to it. */
static const char* record;
/* Set from the optional second argument; read by on_call only after the activation has been
   recorded. */
static gboolean refuse;
/* Quit only by on_lost; main returns once it stops. */
static GMainLoop* loop;

/* Opens the record in append mode and closes it on every call, so each block is on disk before
   on_call replies. If the file cannot be opened the block is dropped without a word. */
static void append(const GString* text) {
  FILE* f = fopen(record, "a");
  if (f == NULL) return;
  fwrite(text->str, 1, text->len, f);
  fclose(f);
}

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface,
                    const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  (void)bus, (void)sender, (void)path, (void)iface, (void)data;
  /* Any other method is answered with NotSupported, with the method's name as the message, and
     leaves no trace in the record. */
  if (strcmp(method, "Activate") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported", method);
    return;
  }
  GString* text = g_string_new("activate\n");
  /* The parameters are the tuple (a{sv}); child 0 is the platform-data dictionary, a new reference
     released once the loop ends. */
  GVariant* platform = g_variant_get_child_value(params, 0);
  GVariantIter iter;
  const gchar* key;
  GVariant* value;
  g_variant_iter_init(&iter, platform);
  /* "&s" borrows the key from the dictionary, so it stays valid while platform is held; each value
     is a new reference and is released at the end of its round. */
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    /* Strings and byte strings are written as their text; any other type is written as its type
       string in parentheses, so an int32 entry named "n" gives the line "n (i)". */
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      g_string_append_printf(text, "%s %s\n", key, g_variant_get_string(value, NULL));
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTESTRING))
      g_string_append_printf(text, "%s %s\n", key, g_variant_get_bytestring(value));
    else
      g_string_append_printf(text, "%s (%s)\n", key, g_variant_get_type_string(value));
    g_variant_unref(value);
  }
  g_variant_unref(platform);
  g_string_append(text, "--end--\n");
  /* The whole block is written before any reply, so when the caller's Activate call returns, the
     record already holds it. */
  append(text);
  g_string_free(text, TRUE);
  /* A refusal still records the call first, so a test sees both the activation attempt and
     whatever the caller did after the error. */
  if (refuse)
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
  else
    g_dbus_method_invocation_return_value(invocation, NULL);
}

/* Runs once the name is owned; tests wait for RECORD.ready before starting the program that looks
   for this name. */
static void on_acquired(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus, (void)name, (void)data;
  gchar* ready = g_strconcat(record, ".ready", NULL);
  g_file_set_contents(ready, "ready\n", -1, NULL);
  g_free(ready);
}

/* With DO_NOT_QUEUE, another owner of the name or a failed connection to the bus ends up here
   instead of waiting; quitting the loop makes main return 1. */
static void on_lost(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)bus, (void)data;
  fprintf(stderr, "fake_application: cannot own %s\n", name);
  g_main_loop_quit(loop);
}

/* Runs when the connection is made, before the name is acquired, so the object is already exported
   by the time a caller can find the name. */
static void on_bus(GDBusConnection* bus, const gchar* name, gpointer data) {
  (void)name, (void)data;
  static const GDBusInterfaceVTable vtable = {on_call, NULL, NULL, {0}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, NULL);
  g_dbus_connection_register_object(bus, "/com/lumenary/desktop", info->interfaces[0], &vtable, NULL, NULL,
                                    NULL);
  g_dbus_node_info_unref(info);
}

int main(int argc, char** argv) {
  /* Without a record path there is nowhere to write activations, so the run stops with status 2. */
  if (argc < 2) {
    fprintf(stderr, "usage: fake_application RECORD [--refuse]\n");
    return 2;
  }
  record = argv[1];
  /* Only an exact "--refuse" as the second argument turns refusal on; anything else there is
     ignored. */
  refuse = argc > 2 && strcmp(argv[2], "--refuse") == 0;
  loop = g_main_loop_new(NULL, FALSE);
  g_bus_own_name(G_BUS_TYPE_SESSION, "com.lumenary.desktop", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_bus,
                 on_acquired, on_lost, NULL, NULL);
  /* Returns only after on_lost quits the loop, which is why reaching the end means failure and
     gives 1. */
  g_main_loop_run(loop);
  return 1;
}
