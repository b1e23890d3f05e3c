/* A desktop portal for tests: owns org.freedesktop.portal.Desktop on the session bus and offers
   org.freedesktop.portal.GlobalShortcuts at /org/freedesktop/portal/desktop, where the "user"
   confirms every binding at once. It names each trigger in its own words ("LOGO+SHIFT+p" becomes
   "Logo+Shift+P"), so a client showing these came from here.

   Standard output, one line each: "ready", "session PATH", "bind ID PREFERRED_TRIGGER",
   "closed PATH", "activated ID", "no session".
   Standard input, one line each: "activate ID" sends Activated then Deactivated for the current
   session; "rebind ID KEYS" gives that shortcut other keys, as the desktop's settings do, and
   sends ShortcutsChanged ("changed ID"); "end" ends the session from the desktop's side with
   Session.Closed ("ended PATH").

   With --decline the "user" cancels the binding dialog instead: BindShortcuts answers with
   response 1 and binds nothing. */
#include <ctype.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

static const char kShortcutsXml[] =
    "<node><interface name='org.freedesktop.portal.GlobalShortcuts'>"
    "<method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
    "<method name='ListShortcuts'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
    "<signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
    "<signal name='ShortcutsChanged'><arg type='o'/><arg type='a(sa{sv})'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

static const char kSessionXml[] =
    "<node><interface name='org.freedesktop.portal.Session'>"
    "<method name='Close'/><signal name='Closed'><arg type='a{sv}'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

static GDBusConnection* bus;
static GDBusNodeInfo* shortcuts_info;
static GDBusNodeInfo* session_info;
static gchar* session_path;  /* the one open session, or NULL */
static gchar* session_owner; /* its client's unique name */
static guint session_object;
static GVariant* bound; /* a(sa{sv}) as confirmed */
static gboolean decline;

/* Every format string takes exactly two string arguments, so callers pad unused slots with "". The
   flush sends each line out at once, because standard output is block-buffered when a test reads
   it through a pipe. */
static void say(const char* format, const char* a, const char* b) {
  printf(format, a, b);
  fflush(stdout);
}

/* ":1.42" -> "1_42", as the portal names request and session objects. */
static gchar* sender_part(const gchar* sender) {
  gchar* part = g_strdup(sender[0] == ':' ? sender + 1 : sender);
  for (gchar* c = part; *c; c++)
    if (*c == '.') *c = '_';
  return part;
}

/* Builds the path as /org/freedesktop/portal/desktop/KIND/SENDER/TOKEN. For example, kind
   "request", sender ":1.42" and handle_token "abc" give ".../request/1_42/abc". */
static gchar* object_path(const gchar* kind, const gchar* sender, GVariant* options, const gchar* key) {
  const gchar* token = NULL;
  gchar* fallback = NULL;
  /* The token is borrowed from options with "&s", so options must outlive this call. Without the
     key, a random "t<number>" token is used, and fallback keeps that string alive until the path
     is built. */
  if (!g_variant_lookup(options, key, "&s", &token)) token = fallback = g_strdup_printf("t%u", g_random_int());
  gchar* part = sender_part(sender);
  gchar* path = g_strdup_printf("/org/freedesktop/portal/desktop/%s/%s/%s", kind, part, token);
  g_free(part);
  g_free(fallback);
  return path;
}

/* The Response signal is addressed only to the calling client, on the request object path. The
   floating results variant is consumed by g_variant_new through "@a{sv}". */
static void respond_with(const gchar* sender, const gchar* request, guint32 code, GVariant* results) {
  g_dbus_connection_emit_signal(bus, sender, request, "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", code, results), NULL);
}

/* Response code 0 means success; the decline path uses 1 through respond_with directly. */
static void respond(const gchar* sender, const gchar* request, GVariant* results) {
  respond_with(sender, request, 0u, results);
}

/* "LOGO+SHIFT+p" -> "Logo+Shift+P" */
static gchar* describe(const gchar* trigger) {
  /* Splits on '+' and capitalises the first character of each word while lowering the rest, so
     "LOGO+SHIFT+p" gives "Logo", "Shift" and "P" joined with '+'. */
  gchar** words = g_strsplit(trigger, "+", -1);
  GString* out = g_string_new(NULL);
  for (gchar** w = words; *w; w++) {
    if (out->len) g_string_append_c(out, '+');
    for (gchar* c = *w; *c; c++) g_string_append_c(out, (char)(c == *w ? toupper(*c) : tolower(*c)));
  }
  g_strfreev(words);
  return g_string_free(out, FALSE);
}

/* Drops the single session: unregisters its object and frees its path, owner and confirmed
   bindings. Afterwards on_input answers "no session" to every line. */
static void forget_session(void) {
  g_dbus_connection_unregister_object(bus, session_object);
  g_clear_pointer(&session_path, g_free);
  g_clear_pointer(&session_owner, g_free);
  g_clear_pointer(&bound, g_variant_unref);
}

/* Does nothing when no session is open. It prints before forgetting, because forget_session frees
   the path being printed. */
static void close_session(void) {
  if (session_path == NULL) return;
  say("closed %s%s\n", session_path, "");
  forget_session();
}

/* Copies every confirmed binding and replaces trigger_description only on the one whose id
   matches. An unknown id still emits ShortcutsChanged with an unchanged list and prints "changed". */
static void rebind(const gchar* id, const gchar* keys) {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a(sa{sv})"));
  GVariantIter iter;
  g_variant_iter_init(&iter, bound);
  const gchar* each = NULL;
  GVariant* props = NULL;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &each, &props)) {
    GVariantDict entry;
    g_variant_dict_init(&entry, props);
    if (strcmp(each, id) == 0) g_variant_dict_insert(&entry, "trigger_description", "s", keys);
    g_variant_builder_add(&changed, "(s@a{sv})", each, g_variant_dict_end(&entry));
    g_variant_unref(props);
  }
  /* The old list is released only after the loop, because the iterator was reading from it. */
  g_variant_unref(bound);
  bound = g_variant_ref_sink(g_variant_builder_end(&changed));
  /* ShortcutsChanged carries the whole list, goes only to the session's owner, and is emitted from
     the main portal path, not the session path. */
  g_dbus_connection_emit_signal(bus, session_owner, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged",
                                g_variant_new("(o@a(sa{sv}))", session_path, bound), NULL);
  say("changed %s%s\n", id, "");
}

/* The signal and the printed line both use session_path and session_owner, so forget_session must
   come last. */
static void end_session(void) {
  g_dbus_connection_emit_signal(bus, session_owner, session_path, "org.freedesktop.portal.Session", "Closed",
                                g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)),
                                NULL);
  say("ended %s%s\n", session_path, "");
  forget_session();
}

/* Close is the only method in the session interface. The call is answered first and the session is
   closed afterwards. */
static void on_session_call(GDBusConnection* connection, const gchar* sender, const gchar* path,
                            const gchar* interface, const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)method, (void)parameters, (void)data;
  g_dbus_method_invocation_return_value(invocation, NULL);
  close_session();
}

/* Both interfaces report version 1 through this one getter. */
static GVariant* on_get(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* property, GError** error, gpointer data) {
  (void)connection, (void)sender, (void)path, (void)interface, (void)property, (void)error, (void)data;
  return g_variant_new_uint32(1);
}

static const GDBusInterfaceVTable kSessionVtable = {on_session_call, on_get, NULL, {0}};

static void on_call(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar* interface,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  (void)connection, (void)path, (void)interface, (void)data;
  /* Only one session exists at a time. A new CreateSession first closes any previous session,
     which unregisters its object and frees its strings, then registers the new one at a path built
     from session_handle_token. */
  if (strcmp(method, "CreateSession") == 0) {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    gchar* request = object_path("request", sender, options, "handle_token");
    close_session();
    session_path = object_path("session", sender, options, "session_handle_token");
    session_owner = g_strdup(sender);
    session_object = g_dbus_connection_register_object(bus, session_path, session_info->interfaces[0],
                                                       &kSessionVtable, NULL, NULL, NULL);
    /* The method reply carrying the request path goes out before the Response signal on that path. */
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request));
    say("session %s%s\n", session_path, "");
    GVariantDict results;
    g_variant_dict_init(&results, NULL);
    g_variant_dict_insert(&results, "session_handle", "s", session_path);
    respond(sender, request, g_variant_dict_end(&results));
    g_variant_unref(options);
    g_free(request);
    return;
  }
  /* BindShortcuts and ListShortcuts both take the session path first. A path other than the open
     session's is answered with a NotFound error, and no Response follows. */
  const gchar* session = NULL;
  g_variant_get_child(parameters, 0, "&o", &session);
  if (session_path == NULL || strcmp(session, session_path) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no such session");
    return;
  }
  /* The options dictionary is the fourth argument of BindShortcuts and the second of
     ListShortcuts, as the introspection data declares. */
  GVariant* options = g_variant_get_child_value(parameters, strcmp(method, "BindShortcuts") == 0 ? 3 : 1);
  gchar* request = object_path("request", sender, options, "handle_token");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request));
  /* With --decline, the client still gets its request path, then a Response with code 1 and empty
     results. Any earlier bindings stay as they were. */
  if (strcmp(method, "BindShortcuts") == 0 && decline) {
    say("declined%s%s\n", "", "");
    respond_with(sender, request, 1u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0));
    g_variant_unref(options);
    g_free(request);
    return;
  }
  /* Each requested shortcut keeps its description, and its preferred trigger is rewritten by
     describe. Missing keys default to "". The "bind" line prints the trigger as the client sent
     it. */
  if (strcmp(method, "BindShortcuts") == 0) {
    GVariantBuilder confirmed;
    g_variant_builder_init(&confirmed, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantIter iter;
    GVariant* wanted = g_variant_get_child_value(parameters, 1);
    g_variant_iter_init(&iter, wanted);
    const gchar* id = NULL;
    GVariant* props = NULL;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      const gchar* description = "";
      const gchar* trigger = "";
      g_variant_lookup(props, "description", "&s", &description);
      g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
      say("bind %s %s\n", id, trigger);
      gchar* keys = describe(trigger);
      GVariantDict entry;
      g_variant_dict_init(&entry, NULL);
      g_variant_dict_insert(&entry, "description", "s", description);
      g_variant_dict_insert(&entry, "trigger_description", "s", keys);
      g_variant_builder_add(&confirmed, "(s@a{sv})", id, g_variant_dict_end(&entry));
      g_free(keys);
      g_variant_unref(props);
    }
    g_variant_unref(wanted);
    /* A new BindShortcuts replaces the whole confirmed list rather than merging with it. */
    g_clear_pointer(&bound, g_variant_unref);
    bound = g_variant_ref_sink(g_variant_builder_end(&confirmed));
  }
  /* Both methods answer with the confirmed list. ListShortcuts before any binding gets an empty
     array. */
  GVariantDict results;
  g_variant_dict_init(&results, NULL);
  g_variant_dict_insert_value(&results, "shortcuts",
                              bound != NULL ? bound : g_variant_new_array(G_VARIANT_TYPE("(sa{sv})"), NULL, 0));
  respond(sender, request, g_variant_dict_end(&results));
  g_variant_unref(options);
  g_free(request);
}

static const GDBusInterfaceVTable kVtable = {on_call, on_get, NULL, {0}};

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition, (void)data;
  gchar* line = NULL;
  /* End of input or a read error exits with status 0, so the test stops the fake by closing its
     standard input. */
  if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    exit(0);
  }
  g_strstrip(line);
  /* Every command, including an unknown one, needs both an open session and a confirmed binding
     list; otherwise only "no session" is printed. With a session, unknown lines are ignored. */
  if (session_path == NULL || bound == NULL) {
    say("no session%s%s\n", "", "");
  } else if (g_str_has_prefix(line, "rebind ")) {
    /* Splitting into at most three parts lets KEYS contain spaces. */
    gchar** words = g_strsplit(line, " ", 3);
    if (words[1] != NULL && words[2] != NULL) rebind(words[1], words[2]);
    g_strfreev(words);
  } else if (strcmp(line, "end") == 0) {
    end_session();
  } else if (g_str_has_prefix(line, "activate ")) {
    const gchar* id = line + strlen("activate ");
    {
      const gchar* signals[] = {"Activated", "Deactivated"};
      for (int i = 0; i < 2; i++) {
        /* Activated and Deactivated carry the same session and id, each stamped with the monotonic
           clock when it is emitted. */
        g_dbus_connection_emit_signal(
            bus, session_owner, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.GlobalShortcuts",
            signals[i], g_variant_new("(ost@a{sv})", session_path, id, (guint64)g_get_monotonic_time(),
                                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), NULL, 0)),
            NULL);
      }
      say("activated %s%s\n", id, "");
    }
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

/* The portal object is registered as soon as the connection exists, before the name is owned, so
   it is already in place when "ready" is printed. */
static void on_bus(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)name, (void)data;
  bus = connection;
  g_dbus_connection_register_object(connection, "/org/freedesktop/portal/desktop", shortcuts_info->interfaces[0],
                                    &kVtable, NULL, NULL, NULL);
}

/* Tests wait for "ready", which appears only once the well-known name is owned. */
static void on_name(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)name, (void)data;
  say("ready%s%s\n", "", "");
}

/* Reached when the name cannot be owned or the bus connection fails; the fake exits with status 1. */
static void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection, (void)data;
  fprintf(stderr, "could not own %s\n", name);
  exit(1);
}

int main(int argc, char** argv) {
  /* Only the first argument is checked for --decline. */
  decline = argc > 1 && strcmp(argv[1], "--decline") == 0;
  shortcuts_info = g_dbus_node_info_new_for_xml(kShortcutsXml, NULL);
  session_info = g_dbus_node_info_new_for_xml(kSessionXml, NULL);
  GIOChannel* input = g_io_channel_unix_new(0);
  /* Watching G_IO_HUP as well lets end of input reach on_input, where the failed read exits. */
  g_io_add_watch(input, G_IO_IN | G_IO_HUP, on_input, NULL);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, NULL, NULL);
  /* The loop never quits on its own; the process ends only through exit in on_input or on_lost. */
  g_main_loop_run(g_main_loop_new(NULL, FALSE));
  return 0;
}
