/*
 * Builds the WebKit view that shows the page. It makes a web context that serves the private
 * "lumenary" scheme, a content manager carrying the bridge script and its reply handler, and then
 * the view, which takes both. load_page must come after construction; it finds the page root that
 * serve_page and page_file read files from. Files are read once and kept in served_ for the life
 * of the view. The navigation policy keeps the view on its own origin and hands http(s) links to
 * the desktop. Bridge messages are parsed, dispatched asynchronously, and answered from the main
 * loop. Start-up trace marks are added only when the trace is on.
 */
#include "shell/web_view.h"

#include "app/page_assets.h"
#include "commands/dispatcher.h"
#include "core/log.h"
#include "core/main_loop.h"
#include "shell/bridge_script.h"
#include "shell/startup_trace.h"
#include "system_ui/desktop_open.h"

namespace lumenary {

namespace {

constexpr const char* kPageScheme = "lumenary";
constexpr const char* kPageOrigin = "lumenary://app";
constexpr const char* kPageEntry = "lumenary://app/index.html";
// Only with the start-up trace: the page reports its first frame on screen. The first frame after
// the page's scripts ran (module scripts run before DOMContentLoaded) is the one with the first
// render; the second callback comes once that frame has been painted.
constexpr const char* kTraceHandlerName = "lumenaryTrace";
// The script posts to the handler named "lumenaryTrace", so that name has to match
// kTraceHandlerName, which add_paint_mark registers.
constexpr const char* kPaintMarkScript = R"JS(document.addEventListener("DOMContentLoaded", () => {
  requestAnimationFrame(() => requestAnimationFrame(() => {
    window.webkit.messageHandlers.lumenaryTrace.postMessage("page painted");
  }));
});)JS";
#ifdef NDEBUG
constexpr bool kDebugBuild = false;
#else
constexpr bool kDebugBuild = true;
#endif

// kSteps follows the order of WebKitLoadEvent's values, which run from started to finished as 0 to
// 3.
void trace_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  static constexpr const char* kSteps[] = {"load started", "load redirected", "load committed",
                                           "load finished"};
  startup_mark(kSteps[event]);
}

// The page needs a few tens of MiB; past these marks WebKit drops its caches and collects.
WebKitMemoryPressureSettings* local_page_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  // The limit is in MiB. The thresholds are fractions of it, so caches are trimmed from 64 MiB and
  // collected more strictly from 128 MiB.
  webkit_memory_pressure_settings_set_memory_limit(settings, 256);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(settings, 0.5);
  return settings;
}

// Ok gives {"ok":true,"value":…}. CommandFailed puts the command's own value under "error".
// BridgeError puts the message string there. Example: a BridgeError with message "m" gives
// {"ok":false,"error":"m"}.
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

}  // namespace

// The last argument, FALSE, leaves an existing value in place, which is how a value the user set
// survives.
void paint_page_without_dmabuf() {
  // Hardware acceleration is off (see make_web_view), yet WebKit's DMA-BUF renderer still sets GL
  // up here before the web process may start: without a GPU that is Mesa and its LLVM, about a
  // tenth of the time to the first frame. Shared memory carries the frames as well.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

PageView::PageView(AppCtx& ctx, WebViewOptions options, std::function<void()> show_window)
    : ctx_(ctx),
      options_(std::move(options)),
      show_window_(std::move(show_window)),
      csp_(page_content_security_policy()) {
  // The view is made from both the context and the content manager, so they come first. It holds
  // its own references to them, which lets the local ones be dropped straight after.
  WebKitWebContext* context = make_web_context();
  startup_mark("web context made");
  WebKitUserContentManager* content = make_bridge_content();
  if (startup_trace_enabled()) add_paint_mark(content);
  make_web_view(context, content);
  g_object_unref(content);
  g_object_unref(context);
}

PageView::~PageView() {
  if (view_ != nullptr) g_object_unref(view_);
  // Each cached file holds the one reference page_file kept for served_.
  for (auto& [path, file] : served_) g_bytes_unref(file.bytes);
}

WebKitWebContext* PageView::make_web_context() {
  // WebKit's own storage goes below the program's folders; left to itself it picks folders named
  // after the process, which differ from the data folder only in letter case.
  // A local page of a few files: WebKit's caches would only hold a second copy of them, and its
  // processes give memory back well before a browser's would.
  WebKitMemoryPressureSettings* pressure = local_page_memory_pressure();
  // The global call covers the network process, and the context property below covers the web
  // processes. Both receive the same settings before they are freed at the end.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data = nullptr;
  // With no data folder, the context is made without a data manager of its own, so WebKit's
  // default storage applies.
  if (!options_.data_dir.empty()) {
    data = webkit_website_data_manager_new("base-data-directory", options_.data_dir.c_str(),
                                           "base-cache-directory", options_.cache_dir.c_str(), nullptr);
  }
  WebKitWebContext* context = WEBKIT_WEB_CONTEXT(
      data != nullptr ? g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                     "memory-pressure-settings", pressure, nullptr)
                      : g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  // The context keeps its own reference to the data manager.
  if (data != nullptr) g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(
      context, kPageScheme,
      +[](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<PageView*>(self)->serve_page(request);
      },
      this, nullptr);
  // Registering the scheme as secure makes pages on it count as a secure origin, like https.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        kPageScheme);
  // A "create-web-view" request from a session is answered in automation_started with the existing
  // view.
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       static_cast<PageView*>(self)->automation_started(session);
                     }),
                     this);
  }
  if (startup_trace_enabled()) {
    g_signal_connect(context, "initialize-web-process-extensions",
                     G_CALLBACK(+[](WebKitWebContext*, gpointer) { startup_mark("web process launching"); }),
                     nullptr);
  }
  return context;
}

void PageView::add_paint_mark(WebKitUserContentManager* content) {
  g_signal_connect(
      content, "script-message-received::lumenaryTrace",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue*, gpointer) { startup_mark("page painted"); }),
      nullptr);
  // This registers the name the injected script posts to. Without it, postMessage finds no
  // handler.
  webkit_user_content_manager_register_script_message_handler(content, kTraceHandlerName);
  WebKitUserScript* script =
      webkit_user_script_new(kPaintMarkScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

WebKitUserContentManager* PageView::make_bridge_content() {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Returning TRUE tells WebKit the reply will come later. bridge_call returns it from the main
  // loop.
  g_signal_connect(content, "script-message-with-reply-received::lumenary",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     static_cast<PageView*>(self)->bridge_call(message, reply);
                     return TRUE;
                   }),
                   this);
  // The signal's detail "lumenary" selects messages by handler name, so kBridgeHandlerName must be
  // that same name.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandlerName,
                                                                         nullptr);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  return content;
}

void PageView::make_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  WebKitSettings* settings = webkit_settings_new();
  // The inspector only in debug builds.
  webkit_settings_set_enable_developer_extras(settings, kDebugBuild ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Without a GPU (software GL, a virtual display) compositing costs the first frame more than
  // it saves, and the page has no animation that needs it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // The automation flag has to match the context's setting for a session to drive this view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  // The window's container takes its own reference; this one keeps the view until we are done.
  g_object_ref_sink(view_);
  g_object_unref(settings);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<PageView*>(self)->decide_policy(decision, type);
                   }),
                   this);
  // Context menus offer "Open in new window" and reload; the page has its own menus.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return kDebugBuild ? FALSE : TRUE; }),
                   nullptr);
  if (startup_trace_enabled()) {
    g_signal_connect(view_, "load-changed", G_CALLBACK(trace_load), nullptr);
  }
}

// page_root_ is what page_file resolves paths against. While it is empty, every request for a page
// file fails.
void PageView::load_page() {
  page_root_ = page_root();
  if (page_root_) {
    webkit_web_view_load_uri(view_, kPageEntry);
    startup_mark("page load requested");
  } else {
    log_line("the page is not built: no index.html beside the program or in the build tree");
    webkit_web_view_load_plain_text(view_, "Lumenary: the page is not built.");
  }
}

// For event "x" and payload {"a":1}, this calls the delivery function with "x", {"a":1}. The guard
// first checks that the function exists, so a page that has not installed it yet raises no error.
std::string PageView::event_script(std::string_view event, const OJson& payload) {
  return "window." + std::string(kEventDeliveryFunction) + " && window." + kEventDeliveryFunction + "(" +
         dump_compact(OJson(std::string(event))) + ", " + dump_compact(payload) + ");";
}

void PageView::deliver(std::string_view event, const OJson& payload) {
  std::string script = event_script(event, payload);
  // Fire and forget: no callback is given, so the script's result and any error are dropped.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void PageView::automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Lumenary");
  webkit_application_info_set_version(info, LUMENARY_VERSION_MAJOR, LUMENARY_VERSION_MINOR,
                                      LUMENARY_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the one window the program has.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                     auto* page = static_cast<PageView*>(self);
                     page->show_window_();
                     return page->view_;
                   }),
                   this);
}

// A null path is keyed as "/". A cache hit returns a new reference to the same bytes together with
// the media type stored with them.
GBytes* PageView::page_file(const char* path, std::string_view& media_type) {
  std::string key = path != nullptr ? path : "/";
  if (auto found = served_.find(key); found != served_.end()) {
    media_type = found->second.media_type;
    return g_bytes_ref(found->second.bytes);
  }
  std::optional<PageFile> file;
  if (page_root_) file = read_page_file(*page_root_, key);
  if (!file) return nullptr;
  // Each file is read from the disk once; WebKit gets the same bytes again on a reload.
  auto* body = new std::string(std::move(file->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  media_type = file->media_type;
  // One reference goes to served_ and the other to the caller.
  served_.emplace(std::move(key), ServedFile{g_bytes_ref(bytes), file->media_type});
  return bytes;
}

void PageView::serve_page(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // Only the host "app" is served. A URI that does not parse, or any other host, ends in a
  // not-found error.
  bool own_host = uri != nullptr && g_strcmp0(g_uri_get_host(uri), "app") == 0;
  if (uri != nullptr) g_uri_unref(uri);
  std::string_view served_type;
  GBytes* bytes = own_host ? page_file(path, served_type) : nullptr;
  if (startup_trace_enabled()) startup_mark(("served " + std::string(path != nullptr ? path : "")).c_str());
  if (bytes == nullptr) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path != nullptr ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The content length is taken from the bytes, so the stream and the response agree.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string media_type(served_type);
  webkit_uri_scheme_response_set_content_type(response, media_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Every response carries the policy computed once in the constructor, plus nosniff, so the
  // declared type is the one used.
  soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", media_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean PageView::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  // Other decision types, such as responses, return FALSE so that WebKit's default handling
  // applies.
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
  // Only same-view navigations within the origin proceed. Every other request is ignored here:
  // http(s) targets open externally, other foreign ones are logged, and new-window requests to the
  // origin are ignored silently.
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    if (auto opened = open_external(ctx_.platform, std::string(target)); !opened) {
      log_line("could not open " + std::string(target) + ": " + opened.error().display());
    }
  } else if (!own) {
    log_line("refused navigation to " + std::string(target));
  }
  return TRUE;
}

void PageView::bridge_call(JSCValue* message, WebKitScriptMessageReply* reply) {
  std::optional<OJson> request;
  // A message that is not a string, or not parseable JSON, leaves request empty, which ends in the
  // refusal below.
  if (jsc_value_is_string(message)) {
    char* text = jsc_value_to_string(message);
    std::string parse_error;
    request = parse_json(text, &parse_error);
    g_free(text);
  }
  std::string command;
  OJson args;
  if (request && request->is_object() && request->contains("command") && (*request)["command"].is_string()) {
    command = (*request)["command"].get<std::string>();
    // A missing "args" becomes an empty object, so commands always receive an object by default.
    args = request->contains("args") ? (*request)["args"] : OJson::object();
  }
  JSCContext* js = jsc_value_get_context(message);
  // These references keep the JS context and the reply alive past this call. The posted closure
  // releases them after the answer is returned from the main loop.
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
  // A missing, non-string or empty "command" is answered with a BridgeError rather than
  // dispatched.
  if (command.empty()) {
    Reply refused;
    refused.status = Reply::Status::BridgeError;
    refused.message = "unreadable bridge message";
    answer(reply_text(refused));
    return;
  }
  dispatch_async(ctx_, command, args, [answer](Reply r) { answer(reply_text(r)); });
}

}  // namespace lumenary
