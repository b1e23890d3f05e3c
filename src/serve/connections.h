// The bridge's listening socket and its connections. The bridge accepts them itself, so
// accepting goes on after any failure (libsoup's own listener stops for good on the first one,
// such as running out of descriptors), their number is capped, and clients that send nothing
// or too slowly are closed.
#pragma once

#include <libsoup/soup.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace lumenary {

struct ConnectionLimits {
  // Beyond this many open connections the oldest idle one is closed, or the new one refused
  // when none is idle.
  size_t max_connections = 256;
  // A request's headers must be complete this long after its first byte (or, on a new
  // connection, after it was accepted).
  gint64 header_seconds = 10;
  // An idle kept-alive connection, or a body that stops arriving, is closed after this long.
  gint64 idle_seconds = 60;
};

// The cap that leaves room for the process's own files below its descriptor limit.
size_t connection_cap_for(uint64_t descriptor_limit);

class ConnectionGuard {
 public:
  ConnectionGuard(SoupServer* server, ConnectionLimits limits);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // Binds 127.0.0.1:port and starts accepting. The bound port, or why it could not be bound.
  std::variant<uint16_t, std::string> listen(uint16_t port);
  // The connection of `msg` carries an event stream from now on: no timeout closes it.
  void mark_stream(SoupServerMessage* msg);
  // Requests on the connection of `msg` end with it (a refused ambiguous request).
  void close_after(SoupServerMessage* msg);
  // True once a chunk size on the connection of `msg` was malformed (negative, overflowing,
  // not a number): where its requests end is no longer known.
  bool framing_broken(SoupServerMessage* msg);

 private:
  enum class Phase { AwaitingHeaders, ReadingBody, Busy, Streaming };
  struct Connection {
    GIOStream* stream = nullptr;              // weak: libsoup owns it
    GSocketConnection* connection = nullptr;  // a reference of ours, under `stream`
    GSocket* socket = nullptr;                // a reference of ours
    Phase phase = Phase::AwaitingHeaders;
    bool reused = false;   // it has answered a request before
    bool closing = false;  // shut down by us, waiting for libsoup to let it go
    bool framing_broken = false;
    gint64 shut_at = 0;
    gint64 since = 0;       // when the current phase began
    gint64 first_byte = 0;  // kept-alive connections: when the next request began to arrive
    guint first_byte_watch = 0;
  };

  static gboolean on_acceptable(GSocket*, GIOCondition, gpointer self);
  static gboolean on_sweep(gpointer self);
  static void on_stream_gone(gpointer self, GObject* stream);
  static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
  static void on_got_headers(SoupServerMessage* msg, gpointer self);
  static void on_got_chunk(SoupServerMessage* msg, GBytes*, gpointer self);
  static void on_got_body(SoupServerMessage* msg, gpointer self);
  static void on_finished(SoupServerMessage* msg, gpointer self);

  std::optional<std::string> hold_connections_open();
  void descriptor_freed();
  void pause_accepting();
  void resume_accepting();
  void adopt(GSocket* socket);
  bool make_room();
  void shut(Connection& c);
  void stop_first_byte_watch(Connection& c);
  void forget(const std::string& key);
  static void release(Connection& c);
  Connection* find(SoupServerMessage* msg);
  void enter(SoupServerMessage* msg, Phase phase);

  SoupServer* server_;
  ConnectionLimits limits_;
  GSocket* listener_ = nullptr;
  GSocket* unreachable_ = nullptr;
  GSource* accept_source_ = nullptr;
  guint resume_timer_ = 0;
  guint sweep_timer_ = 0;
  gulong started_handler_ = 0;
  std::unordered_map<std::string, Connection> connections_;
};

}  // namespace lumenary
