// The web view that shows the page: the page's own scheme, the navigation policy and the bridge
// from the page's scripts to the commands.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/app_ctx.h"
#include "core/json.h"

namespace lumenary {

struct WebViewOptions {
  bool automation = false;
  // Where WebKit keeps the view's own storage and caches.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// Before any thread starts (it sets the environment the web processes inherit): the page's frames
// come through shared memory, so WebKit sets up no DMA-BUF renderer here before the web process
// may start. A value the user set stays.
void paint_page_without_dmabuf();

// Main thread only. `show_window` brings the window holding the view forward (an automation
// session asks for it).
class PageView {
 public:
  PageView(AppCtx& ctx, WebViewOptions options, std::function<void()> show_window);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }

  // Loads the built page, or a line saying it is not built.
  void load_page();
  // Hands an event to the page's listeners.
  void deliver(std::string_view event, const OJson& payload);

  // The script that delivers an event to the page.
  static std::string event_script(std::string_view event, const OJson& payload);

 private:
  WebKitWebContext* make_web_context();
  WebKitUserContentManager* make_bridge_content();
  void add_paint_mark(WebKitUserContentManager* content);
  void make_web_view(WebKitWebContext* context, WebKitUserContentManager* content);
  void automation_started(WebKitAutomationSession* session);
  void serve_page(WebKitURISchemeRequest* request);
  // The bytes of the page file a request path names (a new reference), or nullptr.
  GBytes* page_file(const char* path, std::string_view& media_type);
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  void bridge_call(JSCValue* message, WebKitScriptMessageReply* reply);

  AppCtx& ctx_;
  WebViewOptions options_;
  std::function<void()> show_window_;
  WebKitWebView* view_ = nullptr;
  std::optional<std::filesystem::path> page_root_;
  struct ServedFile {
    GBytes* bytes;
    std::string_view media_type;
  };
  std::unordered_map<std::string, ServedFile> served_;
  std::string csp_;
};

}  // namespace lumenary
