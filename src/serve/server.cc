// The loopback bridge on libsoup 3. Everything HTTP happens on the GLib main loop; commands run
// on the core's command workers and their replies come back to the loop through idle sources.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/page_assets.h"
#include "app/startup.h"
#include "commands/dispatcher.h"
#include "control/control.h"
#include "core/descriptors.h"
#include "core/event_tap.h"
#include "core/main_loop.h"
#include "serve/connections.h"
#include "serve/request_rules.h"
#include "serve/serve.h"

namespace lumenary {

namespace {

constexpr guint kKeepAliveSeconds = 15;
// After the last command has answered, open event streams get this long to send their end.
constexpr guint kStreamCloseMillis = 1000;
constexpr const char* kTooLargeKey = "lumenary-too-large";
constexpr const char* kBodyKey = "lumenary-body";
// Arguments up to this size are parsed on the loop (a few microseconds); larger ones on a worker.
constexpr uint64_t kInlineArgumentBytes = 16 * 1024;

// Large bodies are joined and parsed here, one after another, on a thread of lower priority than
// the loop and the command workers: a client sending 16 MiB gets the CPU the others leave.
class LargeBodyReader {
 public:
  LargeBodyReader() = default;
  LargeBodyReader(const LargeBodyReader&) = delete;
  LargeBodyReader& operator=(const LargeBodyReader&) = delete;
  // Runs what is queued, then ends the thread.
  ~LargeBodyReader() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
  }

 private:
  void run() {
#if defined(__linux__)
    // On Linux the nice value is the thread's own.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

struct ServeState {
  AppCtx* ctx = nullptr;
  SoupServer* server = nullptr;
  ConnectionGuard* connections = nullptr;
  ControlService* control = nullptr;
  GMainLoop* loop = nullptr;
  std::string token;
  uint16_t port = 0;
  std::optional<fs::path> page_dir;
  std::string csp;
  std::set<SoupServerMessage*> streams;
  size_t in_flight = 0;
  bool stopping = false;
  bool control_idle = false;  // stopping, and no call forwarded over the control socket runs
  guint close_timer = 0;
  guint keep_alive_timer = 0;
  std::unique_ptr<LargeBodyReader> large_bodies = std::make_unique<LargeBodyReader>();
};

void maybe_finish_shutdown(ServeState& state);

// ---------------------------------------------------------------------------------------------
// Responses

void set_common_headers(SoupServerMessage* msg) {
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(h, "Cache-Control", "no-store");
  soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
}

void respond(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
  set_common_headers(msg);
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

void respond_text(SoupServerMessage* msg, guint status, const std::string& text) {
  respond(msg, status, "text/plain; charset=utf-8", text + "\n");
}

// A refused request's body is read and dropped: nothing of it is kept in memory.
void refuse(SoupServerMessage* msg, guint status, const std::string& text) {
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  respond_text(msg, status, text);
}

std::string header(SoupServerMessage* msg, const char* name, bool* present = nullptr) {
  // get_list joins repeated headers, so a second Host or Origin never passes as the first.
  const char* value = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), name);
  if (present) *present = value != nullptr;
  return value ? value : "";
}

std::optional<std::string> query_token(GHashTable* query) {
  if (!query) return std::nullopt;
  auto* value = static_cast<const char*>(g_hash_table_lookup(query, "token"));
  if (!value) return std::nullopt;
  return std::string(value);
}

bool authorized(ServeState& state, SoupServerMessage* msg, GHashTable* query, bool allow_query) {
  bool present = false;
  std::string auth = header(msg, "Authorization", &present);
  if (present) {
    auto given = bearer_token(auth);
    return given && token_matches(*given, state.token);
  }
  if (allow_query) {
    if (auto given = query_token(query)) return token_matches(*given, state.token);
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Commands

// One paused request waiting for its command. It ends once the reply is in and libsoup is
// done with the message (written, or the client went away).
struct PendingCall {
  ServeState* state = nullptr;
  SoupServerMessage* msg = nullptr;
  gulong finished_handler = 0;
  bool replied = false;
  bool finished = false;
};

void release_if_done(PendingCall* call) {
  if (!call->replied || !call->finished) return;
  ServeState& state = *call->state;
  g_signal_handler_disconnect(call->msg, call->finished_handler);
  g_object_unref(call->msg);
  delete call;
  --state.in_flight;
  maybe_finish_shutdown(state);
}

void on_call_finished(SoupServerMessage*, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->finished = true;
  release_if_done(call);
}

// A reply as it goes out. Made where the command ran: serializing a long list is no work for
// the loop.
struct Answer {
  guint status = SOUP_STATUS_OK;
  const char* type = "application/json";
  std::string body;
};

Answer answer_for(const Reply& reply) {
  switch (reply.status) {
    case Reply::Status::Ok:
      return {SOUP_STATUS_OK, "application/json", reply.body() + "\n"};
    case Reply::Status::CommandFailed:
      return {SOUP_STATUS_UNPROCESSABLE_ENTITY, "application/json", reply.body() + "\n"};
    case Reply::Status::BridgeError:
      break;
  }
  return {SOUP_STATUS_BAD_REQUEST, "text/plain; charset=utf-8", "lumenary: " + reply.message + "\n"};
}

void deliver_reply(PendingCall* call, const Answer& answer) {
  call->replied = true;
  if (!call->finished) {
    respond(call->msg, answer.status, answer.type, answer.body);
    soup_server_message_unpause(call->msg);
  }
  release_if_done(call);
}

// A command's request body as libsoup read it, chunk by chunk. Joining 16 MiB into one buffer
// is left to the worker that parses it, so the loop never copies a large body.
struct BodyParts {
  std::vector<GBytes*> chunks;
  uint64_t size = 0;

  BodyParts() = default;
  BodyParts(const BodyParts&) = delete;
  BodyParts& operator=(const BodyParts&) = delete;
  ~BodyParts() { clear(); }

  void clear() {
    for (GBytes* chunk : chunks) g_bytes_unref(chunk);
    chunks.clear();
  }

  std::string joined() const {
    std::string text;
    text.reserve(static_cast<size_t>(size));
    for (GBytes* chunk : chunks) {
      gsize n = 0;
      const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &n));
      if (data) text.append(data, n);
    }
    return text;
  }
};

// The arguments of a body already read. Only small bodies are read on the loop: a large or deep
// one takes its time.
std::variant<OJson, std::string> read_arguments(const BodyParts& body) {
  std::string joined;
  std::string_view text;
  if (body.chunks.size() == 1) {
    gsize n = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(body.chunks.front(), &n));
    text = std::string_view(data ? data : "", n);
  } else {
    joined = body.joined();
    text = joined;
  }
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return OJson::object();
  std::string parse_error;
  auto parsed = parse_json(text, &parse_error);
  if (!parsed) return "invalid JSON arguments: " + parse_error;
  if (!parsed->is_object()) return std::string("invalid JSON arguments: not an object");
  return std::move(*parsed);
}

Reply bridge_error(std::string message) {
  Reply reply;
  reply.status = Reply::Status::BridgeError;
  reply.message = std::move(message);
  return reply;
}

void handle_invoke(ServeState& state, SoupServerMessage* msg, std::string_view name) {
  if (g_object_get_data(G_OBJECT(msg), kTooLargeKey)) {
    respond_text(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "lumenary: request body over 16 MiB");
    return;
  }
  if (!command_table().find(name)) {
    respond_text(msg, SOUP_STATUS_NOT_FOUND, "lumenary: command " + std::string(name) + " not found");
    return;
  }
  // Taken from the message: the worker owns the chunks from here on, and frees them too.
  std::shared_ptr<BodyParts> body(static_cast<BodyParts*>(g_object_steal_data(G_OBJECT(msg), kBodyKey)));
  if (!body) body = std::make_shared<BodyParts>();

  auto* call = new PendingCall{&state, msg, 0, false, false};
  g_object_ref(msg);
  call->finished_handler = g_signal_connect(msg, "finished", G_CALLBACK(on_call_finished), call);
  ++state.in_flight;
  soup_server_message_pause(msg);
  auto post_reply = [call](Reply reply) {
    post_to_main_loop([call, answer = answer_for(reply)] { deliver_reply(call, answer); });
  };
  AppCtx* ctx = state.ctx;
  std::string command(name);
  // A small body is read here at once: a hand-off to a worker only to parse a few bytes costs
  // a wake-up more than the parse, and on a busy machine each wake-up waits its turn.
  if (body->size <= kInlineArgumentBytes) {
    auto args = read_arguments(*body);
    body->clear();
    if (auto* why = std::get_if<std::string>(&args)) return post_reply(bridge_error(std::move(*why)));
    return dispatch_async(*ctx, command, std::get<OJson>(args), post_reply, ReplyUse::BodyOnly);
  }
  state.large_bodies->post([ctx, command, body, post_reply] {
    auto args = read_arguments(*body);
    body->clear();
    if (auto* why = std::get_if<std::string>(&args)) return post_reply(bridge_error(std::move(*why)));
    dispatch_async(*ctx, command, std::get<OJson>(args), post_reply, ReplyUse::BodyOnly);
  });
}

// ---------------------------------------------------------------------------------------------
// Event streams

void append_to_stream(SoupServerMessage* msg, const std::string& text) {
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, text.data(),
                           text.size());
  soup_server_message_unpause(msg);
}

void broadcast(ServeState& state, const std::string& text) {
  for (SoupServerMessage* msg : state.streams) append_to_stream(msg, text);
}

void on_stream_finished(SoupServerMessage* msg, gpointer data) {
  auto& state = *static_cast<ServeState*>(data);
  if (state.streams.erase(msg) == 0) return;
  g_signal_handlers_disconnect_by_data(msg, data);
  g_object_unref(msg);
  maybe_finish_shutdown(state);
}

void handle_events(ServeState& state, SoupServerMessage* msg) {
  set_common_headers(msg);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(h, "Content-Type", "text/event-stream; charset=utf-8");
  soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
  // Written chunks are dropped, so a stream open for days holds nothing but what is unsent.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  g_object_ref(msg);
  state.streams.insert(msg);
  state.connections->mark_stream(msg);
  g_signal_connect(msg, "finished", G_CALLBACK(on_stream_finished), &state);
  // A first comment makes the headers go out now rather than with the first event.
  append_to_stream(msg, ": connected\n\n");
}

// ---------------------------------------------------------------------------------------------
// The page

void handle_page(ServeState& state, SoupServerMessage* msg, const char* path) {
  std::optional<fs::path> root = state.page_dir ? state.page_dir : page_root();
  if (!root) {
    respond_text(msg, SOUP_STATUS_NOT_FOUND,
                 "The page is not built. The command surface is at /api/invoke/NAME.");
    return;
  }
  auto file = read_page_file(*root, path);
  if (!file) {
    respond_text(msg, SOUP_STATUS_NOT_FOUND, "not found");
    return;
  }
  set_common_headers(msg);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Security-Policy",
                               state.csp.c_str());
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  std::string type(file->media_type);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, file->body.data(), file->body.size());
}

// ---------------------------------------------------------------------------------------------
// Routing

bool is_method(SoupServerMessage* msg, const char* method) {
  return g_strcmp0(soup_server_message_get_method(msg), method) == 0;
}

void refuse_method(SoupServerMessage* msg, const char* allow) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", allow);
  refuse(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
}

void on_body_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* body = static_cast<BodyParts*>(g_object_get_data(G_OBJECT(msg), kBodyKey));
  if (!body) return;
  body->size += g_bytes_get_size(chunk);
  if (body->size <= kMaxRequestBody) {
    body->chunks.push_back(g_bytes_ref(chunk));
    return;
  }
  // A chunked body without a length announced: stop keeping it once it is over the limit.
  g_object_set_data(G_OBJECT(msg), kTooLargeKey, GINT_TO_POINTER(1));
  g_object_set_data(G_OBJECT(msg), kBodyKey, nullptr);
}

// A request whose length two readers could take differently (smuggling): it is answered 400
// and its connection closed, since where its body ends is not known.
bool framing_ambiguous(SoupServerMessage* msg) {
  bool has_length = false;
  bool has_encoding = false;
  std::string length = header(msg, "Content-Length", &has_length);
  header(msg, "Transfer-Encoding", &has_encoding);
  if (has_length && has_encoding) return true;
  return has_length && !content_length_valid(length);
}

// The host the request names: the Host header, and for an absolute-form target
// ("POST http://evil.example/api/...") the target's own, which libsoup puts in the URI.
bool target_allowed(ServeState& state, SoupServerMessage* msg) {
  if (!host_allowed(header(msg, "Host"), state.port)) return false;
  GUri* uri = soup_server_message_get_uri(msg);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  if (!host) return false;
  gint port = g_uri_get_port(uri);
  std::string authority = std::string(host) + (port > 0 ? ":" + std::to_string(port) : "");
  return host_allowed(authority, state.port);
}

// Runs once the headers are in, before any body is read: every refusal happens here, so a
// refused request never gets its body stored.
void early_handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer data) {
  auto& state = *static_cast<ServeState*>(data);
  if (framing_ambiguous(msg)) {
    state.connections->close_after(msg);
    return refuse(msg, SOUP_STATUS_BAD_REQUEST, "ambiguous request length");
  }
  if (!target_allowed(state, msg)) return refuse(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
  bool has_origin = false;
  std::string origin = header(msg, "Origin", &has_origin);
  if (has_origin && !origin_allowed(origin, state.port))
    return refuse(msg, SOUP_STATUS_FORBIDDEN, "forbidden");
  if (state.stopping) return refuse(msg, SOUP_STATUS_SERVICE_UNAVAILABLE, "shutting down");

  std::string_view p(path);
  if (invoke_command_name(p)) {
    if (!is_method(msg, SOUP_METHOD_POST)) return refuse_method(msg, "POST");
    if (!authorized(state, msg, query, false)) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                   "Bearer");
      return refuse(msg, SOUP_STATUS_UNAUTHORIZED, "unauthorized");
    }
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    if (soup_message_headers_get_encoding(req) == SOUP_ENCODING_CONTENT_LENGTH &&
        static_cast<uint64_t>(soup_message_headers_get_content_length(req)) > kMaxRequestBody) {
      return refuse(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE, "lumenary: request body over 16 MiB");
    }
    // The chunks are kept here rather than in libsoup's body, which would join them on the loop.
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
    g_object_set_data_full(G_OBJECT(msg), kBodyKey, new BodyParts(),
                           [](gpointer parts) { delete static_cast<BodyParts*>(parts); });
    g_signal_connect(msg, "got-chunk", G_CALLBACK(on_body_chunk), nullptr);
    return;
  }
  if (p == "/api/events") {
    if (!is_method(msg, SOUP_METHOD_GET)) return refuse_method(msg, "GET");
    if (!authorized(state, msg, query, true)) {
      soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                   "Bearer");
      return refuse(msg, SOUP_STATUS_UNAUTHORIZED, "unauthorized");
    }
    return;
  }
  if (p == "/api" || p.substr(0, 5) == "/api/") return refuse(msg, SOUP_STATUS_NOT_FOUND, "not found");
  if (!is_method(msg, SOUP_METHOD_GET) && !is_method(msg, SOUP_METHOD_HEAD))
    return refuse_method(msg, "GET, HEAD");
  // The page's requests carry no body.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
}

// Runs with the whole body read, only for requests the early handler let through.
void handler(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto& state = *static_cast<ServeState*>(data);
  if (state.connections->framing_broken(msg)) {
    state.connections->close_after(msg);
    return respond_text(msg, SOUP_STATUS_BAD_REQUEST, "malformed chunk size");
  }
  std::string_view p(path);
  if (auto name = invoke_command_name(p)) return handle_invoke(state, msg, *name);
  if (p == "/api/events") return handle_events(state, msg);
  handle_page(state, msg, path);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void maybe_finish_shutdown(ServeState& state) {
  if (!state.stopping || state.in_flight > 0 || !state.control_idle) return;
  if (state.streams.empty()) {
    g_main_loop_quit(state.loop);
    return;
  }
  if (state.close_timer != 0) return;
  for (SoupServerMessage* msg : state.streams) {
    soup_message_body_complete(soup_server_message_get_response_body(msg));
    soup_server_message_unpause(msg);
  }
  // A client that stopped reading must not keep the process alive.
  state.close_timer = g_timeout_add(
      kStreamCloseMillis,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<ServeState*>(data);
        s->close_timer = 0;
        g_main_loop_quit(s->loop);
        return G_SOURCE_REMOVE;
      },
      &state);
}

gboolean on_stop_signal(gpointer data) {
  auto& state = *static_cast<ServeState*>(data);
  if (!state.stopping) {
    state.stopping = true;
    if (state.control) {
      ServeState* s = &state;
      state.control->stop([s] {
        s->control_idle = true;
        maybe_finish_shutdown(*s);
      });
    } else {
      state.control_idle = true;
    }
    maybe_finish_shutdown(state);
  }
  return G_SOURCE_CONTINUE;
}

// Events from any thread: formatted at once, written to the streams on the loop.
class ServeShell : public ShellPort {
 public:
  explicit ServeShell(ServeState& state) : state_(state) {}
  void emit(std::string_view event, const OJson& payload) override {
    tap_event(event, payload);
    std::string text = "event: " + std::string(event) + "\ndata: " + dump_compact(payload) + "\n\n";
    ServeState* state = &state_;
    post_to_main_loop([state, text = std::move(text)] { broadcast(*state, text); });
  }

  // A restart after an update ends the server as SIGTERM does: running commands are answered.
  bool request_quit() override {
    ServeState* state = &state_;
    post_to_main_loop([state] { on_stop_signal(state); });
    return true;
  }

 private:
  ServeState& state_;
};

// Starts the core and makes the token. The exit status when either fails.
std::optional<int> prepare(ServeState& state, ServeShell& shell, std::unique_ptr<AppCtx>& ctx) {
  auto started = start_core(Platform::host(), shell);
  if (auto* message = std::get_if<std::string>(&started)) {
    std::cerr << *message << "\n";
    return 1;
  }
  ctx = std::move(std::get<std::unique_ptr<AppCtx>>(started));
  state.ctx = ctx.get();
  try {
    state.token = new_access_token();
  } catch (const std::exception& e) {
    std::cerr << "lumenary: " << e.what() << "\n";
    return 1;
  }
  return std::nullopt;
}

// Binds the port; false (and a line on standard error) when it cannot be had.
bool open_port(ServeState& state, ConnectionGuard& connections, uint16_t port) {
  auto bound = connections.listen(port);
  if (auto* why = std::get_if<std::string>(&bound)) {
    std::cerr << "lumenary: cannot listen on 127.0.0.1:" << port << ": " << *why << "\n";
    return false;
  }
  state.port = std::get<uint16_t>(bound);
  return true;
}

void install_handlers(ServeState& state) {
  soup_server_add_early_handler(state.server, nullptr, early_handler, &state, nullptr);
  soup_server_add_handler(state.server, nullptr, handler, &state, nullptr);
  // The watches stay until the exit: removing them would restore the default action, and a
  // second SIGTERM during the teardown would then end the process with a signal status.
  g_unix_signal_add(SIGINT, on_stop_signal, &state);
  g_unix_signal_add(SIGTERM, on_stop_signal, &state);
  state.keep_alive_timer = g_timeout_add_seconds(
      kKeepAliveSeconds,
      [](gpointer data) -> gboolean {
        broadcast(*static_cast<ServeState*>(data), ": keep-alive\n\n");
        return G_SOURCE_CONTINUE;
      },
      &state);
}

void print_address(const ServeState& state) {
  std::string line = "http://127.0.0.1:" + std::to_string(state.port) + "/#token=" + state.token + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void finish_streams(ServeState& state) {
  g_source_remove(state.keep_alive_timer);
  if (state.close_timer != 0) g_source_remove(state.close_timer);
  for (SoupServerMessage* msg : state.streams) {
    g_signal_handlers_disconnect_by_data(msg, &state);
    g_object_unref(msg);
  }
  state.streams.clear();
}

}  // namespace

int run_serve(const ServeOptions& options) {
  ServeState state;
  ServeShell shell(state);
  std::unique_ptr<AppCtx> ctx;
  if (auto failed = prepare(state, shell, ctx)) return *failed;
  if (!options.page_dir.empty()) state.page_dir = options.page_dir;
  state.csp = page_content_security_policy();

  state.server = soup_server_new("server-header", nullptr, nullptr);
  int status = 1;
  {
    ConnectionLimits limits;
    limits.max_connections = connection_cap_for(raise_descriptor_limit());
    ConnectionGuard connections(state.server, limits);
    state.connections = &connections;
    if (open_port(state, connections, options.port)) {
      install_handlers(state);
      state.loop = g_main_loop_new(nullptr, FALSE);
      // Before the address line: a caller who has read it finds the control socket answering.
      std::unique_ptr<ControlService> control = start_control(*ctx);
      state.control = control.get();
      print_address(state);
      g_main_loop_run(state.loop);
      finish_streams(state);
      state.control = nullptr;
      control.reset();
      // Background jobs a command left running (a purge after a stop) finish before the exit.
      state.large_bodies.reset();
      ctx->pool.wait_idle();
      soup_server_disconnect(state.server);
      g_main_loop_unref(state.loop);
      status = 0;
    }
    // The connections go with the server, while their guard still watches them.
    g_object_unref(state.server);
    state.server = nullptr;
  }
  ctx.reset();
  return status;
}

}  // namespace lumenary
