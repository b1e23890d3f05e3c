#include "serve/connections.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "serve/framing.h"

namespace lumenary {

namespace {

// How often deadlines are looked at, and how soon accepting is tried again after a failure.
constexpr guint kSweepMillis = 250;
constexpr guint kResumeMillis = 100;
// How long a shut connection is remembered while libsoup lets it go.
constexpr gint64 kLingerMicros = G_USEC_PER_SEC;
// At most this many accepts per wake-up, so a flood of connections cannot starve the requests
// already in.
constexpr int kAcceptsPerWake = 32;
// Descriptors kept for the process's own files, pipes and launches.
constexpr uint64_t kReservedDescriptors = 48;
constexpr size_t kMinConnections = 8;

std::string address_key(GSocketAddress* address) {
  if (!address || !G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  gchar* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string key = std::string(host) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(host);
  return key;
}

gint64 now_micros() {
  return g_get_monotonic_time();
}

constexpr gint64 seconds(gint64 s) {
  return s * G_USEC_PER_SEC;
}

// A socket source calls its callback with the socket and the condition first.
GSourceFunc socket_callback(GSocketSourceFunc fn) {
  return reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(fn));
}

}  // namespace

size_t connection_cap_for(uint64_t descriptor_limit) {
  ConnectionLimits defaults;
  if (descriptor_limit <= kReservedDescriptors + kMinConnections) return kMinConnections;
  uint64_t room = descriptor_limit - kReservedDescriptors;
  return static_cast<size_t>(std::min<uint64_t>(room, defaults.max_connections));
}

ConnectionGuard::ConnectionGuard(SoupServer* server, ConnectionLimits limits)
    : server_(server), limits_(limits) {
  g_object_add_weak_pointer(G_OBJECT(server_), reinterpret_cast<gpointer*>(&server_));
  started_handler_ = g_signal_connect(server_, "request-started", G_CALLBACK(on_request_started), this);
  sweep_timer_ = g_timeout_add(kSweepMillis, on_sweep, this);
}

ConnectionGuard::~ConnectionGuard() {
  if (accept_source_) {
    g_source_destroy(accept_source_);
    g_source_unref(accept_source_);
  }
  if (resume_timer_) g_source_remove(resume_timer_);
  if (sweep_timer_) g_source_remove(sweep_timer_);
  if (listener_) {
    g_socket_close(listener_, nullptr);
    g_object_unref(listener_);
  }
  if (unreachable_) g_object_unref(unreachable_);
  for (auto& [key, c] : connections_) {
    stop_first_byte_watch(c);
    g_object_weak_unref(G_OBJECT(c.stream), on_stream_gone, this);
    release(c);
  }
  if (server_) {
    g_signal_handler_disconnect(server_, started_handler_);
    g_object_remove_weak_pointer(G_OBJECT(server_), reinterpret_cast<gpointer*>(&server_));
  }
}

std::variant<uint16_t, std::string> ConnectionGuard::listen(uint16_t port) {
  GError* error = nullptr;
  listener_ = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, &error);
  if (listener_) {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    g_socket_set_blocking(listener_, FALSE);
    // A burst of clients waits in the kernel rather than being turned away there.
    g_socket_set_listen_backlog(listener_, SOMAXCONN);
    bool bound = g_socket_bind(listener_, address, TRUE, &error) && g_socket_listen(listener_, &error);
    g_object_unref(address);
    if (!bound) {
      g_object_unref(listener_);
      listener_ = nullptr;
    }
  }
  if (!listener_) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return why;
  }
  if (auto why = hold_connections_open()) return *why;
  uint16_t bound_port = port;
  if (GSocketAddress* local = g_socket_get_local_address(listener_, nullptr)) {
    bound_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
    g_object_unref(local);
  }
  resume_accepting();
  return bound_port;
}

std::optional<std::string> ConnectionGuard::hold_connections_open() {
  // libsoup keeps a connection open for the next request only while the server has a listener
  // of its own. It gets one no client can reach: a local socket whose name is gone at once.
  char folder[] = "/tmp/lumenary-serve-XXXXXX";
  if (!g_mkdtemp(folder)) return std::string("cannot make a private folder in /tmp");
  std::string path = std::string(folder) + "/s";
  struct sockaddr_un native {};
  native.sun_family = AF_UNIX;
  path.copy(native.sun_path, sizeof(native.sun_path) - 1);
  GError* error = nullptr;
  GSocketAddress* address = g_socket_address_new_from_native(&native, sizeof(native));
  unreachable_ = g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, &error);
  bool ok = unreachable_ && g_socket_bind(unreachable_, address, FALSE, &error) &&
            g_socket_listen(unreachable_, &error);
  g_object_unref(address);
  ::unlink(path.c_str());
  ::rmdir(folder);
  ok =
      ok && soup_server_listen_socket(server_, unreachable_, static_cast<SoupServerListenOptions>(0), &error);
  if (ok) return std::nullopt;
  std::string why = error ? error->message : "unknown error";
  g_clear_error(&error);
  return why;
}

void ConnectionGuard::resume_accepting() {
  if (accept_source_ || !listener_) return;
  accept_source_ = g_socket_create_source(listener_, G_IO_IN, nullptr);
  g_source_set_callback(accept_source_, socket_callback(on_acceptable), this, nullptr);
  g_source_attach(accept_source_, nullptr);
}

void ConnectionGuard::pause_accepting() {
  // The source goes by returning G_SOURCE_REMOVE from its own callback.
  g_source_unref(accept_source_);
  accept_source_ = nullptr;
  if (resume_timer_) return;
  resume_timer_ = g_timeout_add(
      kResumeMillis,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<ConnectionGuard*>(data);
        self->resume_timer_ = 0;
        self->resume_accepting();
        return G_SOURCE_REMOVE;
      },
      this);
}

gboolean ConnectionGuard::on_acceptable(GSocket*, GIOCondition, gpointer data) {
  auto* self = static_cast<ConnectionGuard*>(data);
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    GError* error = nullptr;
    GSocket* socket = g_socket_accept(self->listener_, nullptr, &error);
    if (socket) {
      self->adopt(socket);
      continue;
    }
    bool drained = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    if (drained) return G_SOURCE_CONTINUE;
    // Out of descriptors, or any other failure: the listening socket stays readable, so
    // polling it now would spin. Free what can be freed and look again shortly.
    self->make_room();
    self->pause_accepting();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void ConnectionGuard::adopt(GSocket* socket) {
  size_t open = static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                  [](const auto& e) { return !e.second.closing; }));
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  std::string key = address_key(remote);
  if ((open >= limits_.max_connections && !make_room()) || !local || key.empty()) {
    g_socket_close(socket, nullptr);
    g_object_unref(socket);
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
    return;
  }
  // A reply goes out as headers and body in separate writes: held back for the client's delayed
  // acknowledgement, the body would wait up to 40 ms.
  GError* nodelay_error = nullptr;
  if (!g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, &nodelay_error))
    g_clear_error(&nodelay_error);
  // A client port seen again before libsoup let go of its last connection there.
  forget(key);
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  // Every byte libsoup reads passes the framing check on its way.
  GInputStream* input = framing_input_stream_new(
      g_io_stream_get_input_stream(G_IO_STREAM(connection)),
      [this, key] {
        if (auto it = connections_.find(key); it != connections_.end()) it->second.framing_broken = true;
      },
      // libsoup is done with the connection: its descriptor is freed now, not whenever the
      // last reference to the socket goes.
      [this, key, socket] {
        auto it = connections_.find(key);
        if (it == connections_.end() || it->second.socket != socket) return;
        g_socket_close(socket, nullptr);
        forget(key);
        descriptor_freed();
      });
  GIOStream* stream = g_simple_io_stream_new(input, g_io_stream_get_output_stream(G_IO_STREAM(connection)));
  g_object_unref(input);
  Connection c;
  c.stream = stream;
  c.connection = connection;
  c.socket = socket;  // our reference from the accept
  c.since = now_micros();
  connections_.emplace(key, c);
  g_object_weak_ref(G_OBJECT(stream), on_stream_gone, this);
  GError* error = nullptr;
  if (!soup_server_accept_iostream(server_, stream, local, remote, &error)) {
    g_clear_error(&error);
    g_socket_close(socket, nullptr);
  }
  g_object_unref(stream);  // libsoup holds it now; its end removes the entry
  g_object_unref(local);
  g_object_unref(remote);
}

bool ConnectionGuard::make_room() {
  Connection* oldest = nullptr;
  for (auto& [key, c] : connections_) {
    if (c.closing || c.phase != Phase::AwaitingHeaders) continue;
    if (!oldest || c.since < oldest->since) oldest = &c;
  }
  if (!oldest) return false;
  shut(*oldest);
  return true;
}

void ConnectionGuard::shut(Connection& c) {
  c.closing = true;
  c.shut_at = now_micros();
  stop_first_byte_watch(c);
  // The client learns at once; the descriptor is freed at once too, since libsoup may hold a
  // shut connection for long. Its next read fails on the closed socket and it lets go.
  g_socket_shutdown(c.socket, TRUE, TRUE, nullptr);
  g_socket_close(c.socket, nullptr);
}

void ConnectionGuard::stop_first_byte_watch(Connection& c) {
  if (c.first_byte_watch == 0) return;
  g_source_remove(c.first_byte_watch);
  c.first_byte_watch = 0;
}

void ConnectionGuard::forget(const std::string& key) {
  auto it = connections_.find(key);
  if (it == connections_.end()) return;
  stop_first_byte_watch(it->second);
  g_object_weak_unref(G_OBJECT(it->second.stream), on_stream_gone, this);
  release(it->second);
  connections_.erase(it);
}

void ConnectionGuard::release(Connection& c) {
  // The descriptor is closed when the last of these lets the socket go.
  g_object_unref(c.connection);
  g_object_unref(c.socket);
}

void ConnectionGuard::on_stream_gone(gpointer data, GObject* stream) {
  auto* self = static_cast<ConnectionGuard*>(data);
  for (auto it = self->connections_.begin(); it != self->connections_.end(); ++it) {
    if (G_OBJECT(it->second.stream) != stream) continue;
    self->stop_first_byte_watch(it->second);
    release(it->second);
    self->connections_.erase(it);
    break;
  }
  self->descriptor_freed();
}

void ConnectionGuard::descriptor_freed() {
  // A paused accept need not wait for its timer.
  if (!accept_source_ && resume_timer_) {
    g_source_remove(resume_timer_);
    resume_timer_ = 0;
    resume_accepting();
  }
}

gboolean ConnectionGuard::on_sweep(gpointer data) {
  auto* self = static_cast<ConnectionGuard*>(data);
  gint64 now = now_micros();
  gint64 header = seconds(self->limits_.header_seconds);
  gint64 idle = seconds(self->limits_.idle_seconds);
  std::vector<std::string> lingering;
  for (auto& [key, c] : self->connections_) {
    if (c.closing) {
      if (now - c.shut_at > kLingerMicros) lingering.push_back(key);
      continue;
    }
    bool late = false;
    switch (c.phase) {
      case Phase::AwaitingHeaders:
        if (!c.reused) {
          late = now - c.since > header;
        } else {
          late = now - c.since > idle || (c.first_byte != 0 && now - c.first_byte > header);
        }
        break;
      case Phase::ReadingBody:
        late = now - c.since > idle;
        break;
      case Phase::Busy:
      case Phase::Streaming:
        break;
    }
    if (late) self->shut(c);
  }
  // Shut connections libsoup has not let go of are forgotten here.
  for (const auto& key : lingering) self->forget(key);
  return G_SOURCE_CONTINUE;
}

ConnectionGuard::Connection* ConnectionGuard::find(SoupServerMessage* msg) {
  auto it = connections_.find(address_key(soup_server_message_get_remote_address(msg)));
  return it == connections_.end() ? nullptr : &it->second;
}

void ConnectionGuard::enter(SoupServerMessage* msg, Phase phase) {
  Connection* c = find(msg);
  if (!c) return;
  stop_first_byte_watch(*c);
  c->phase = phase;
  c->since = now_micros();
}

void ConnectionGuard::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer data) {
  auto* self = static_cast<ConnectionGuard*>(data);
  g_signal_connect(msg, "got-headers", G_CALLBACK(on_got_headers), self);
  g_signal_connect(msg, "got-chunk", G_CALLBACK(on_got_chunk), self);
  g_signal_connect(msg, "got-body", G_CALLBACK(on_got_body), self);
  g_signal_connect(msg, "finished", G_CALLBACK(on_finished), self);
  Connection* c = self->find(msg);
  if (!c || !c->reused) return;
  // A kept-alive connection may idle for long, but once the next request begins its headers
  // get the same short time as on a new one.
  self->enter(msg, Phase::AwaitingHeaders);
  c->first_byte = 0;
  GSource* watch = g_socket_create_source(c->socket, G_IO_IN, nullptr);
  g_source_set_callback(watch, socket_callback([](GSocket*, GIOCondition, gpointer conn) -> gboolean {
                          auto* waiting = static_cast<Connection*>(conn);
                          char byte = 0;
                          // The client closed its end rather than sending a request: late at once, so the
                          // next sweep lets it go.
                          bool ended = ::recv(g_socket_get_fd(waiting->socket), &byte, 1,
                                              MSG_PEEK | MSG_DONTWAIT) == 0;
                          waiting->first_byte = ended ? 1 : now_micros();
                          waiting->first_byte_watch = 0;
                          return G_SOURCE_REMOVE;
                        }),
                        c, nullptr);
  c->first_byte_watch = g_source_attach(watch, nullptr);
  g_source_unref(watch);
}

void ConnectionGuard::on_got_headers(SoupServerMessage* msg, gpointer data) {
  static_cast<ConnectionGuard*>(data)->enter(msg, Phase::ReadingBody);
}

void ConnectionGuard::on_got_chunk(SoupServerMessage* msg, GBytes*, gpointer data) {
  auto* self = static_cast<ConnectionGuard*>(data);
  if (Connection* c = self->find(msg); c && c->phase == Phase::ReadingBody) c->since = now_micros();
}

void ConnectionGuard::on_got_body(SoupServerMessage* msg, gpointer data) {
  static_cast<ConnectionGuard*>(data)->enter(msg, Phase::Busy);
}

void ConnectionGuard::on_finished(SoupServerMessage* msg, gpointer data) {
  auto* self = static_cast<ConnectionGuard*>(data);
  Connection* c = self->find(msg);
  if (!c) return;
  self->enter(msg, Phase::AwaitingHeaders);
  c->reused = true;
}

void ConnectionGuard::mark_stream(SoupServerMessage* msg) {
  enter(msg, Phase::Streaming);
}

bool ConnectionGuard::framing_broken(SoupServerMessage* msg) {
  Connection* c = find(msg);
  return c && c->framing_broken;
}

void ConnectionGuard::close_after(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

}  // namespace lumenary
