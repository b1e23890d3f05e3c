/*
 * Serves the control socket on the GLib main loop. start takes an exclusive lock file, clears a
 * stale socket, then binds and listens. State then accepts connections from the same user, reads
 * newline frames, answers hellos and dispatches each request as a ForwardedCall. Each connection
 * runs one request at a time; the call's events and its final reply are posted back to the loop
 * and flushed without blocking. A one-second sweep closes stalled writers and dismisses idle
 * connections. stop removes the socket and runs on_idle once in_flight reaches zero.
 */
#include "control/listener.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "control/protocol.h"
#include "control/socket_path.h"
#include "core/event_tap.h"
#include "core/log.h"
#include "core/main_loop.h"

namespace lumenary {

namespace {

// Frames shorter than this are read on the loop (a hello, most requests); longer ones on a worker,
// so a large request never holds the loop.
constexpr size_t kSmallFrame = 16384;
// The wait after accept fails with an error other than EAGAIN, before the socket is watched again.
constexpr guint kAcceptRetryMillis = 200;
constexpr size_t kReadChunk = 65536;

// Per-connection state, used on the loop thread. busy marks a request being run; output holds
// bytes the socket has not yet taken.
struct Connection {
  int fd = -1;
  guint in_source = 0;
  guint out_source = 0;
  FrameBuffer input{kMaxRequestFrame};
  std::string output;
  bool busy = false;
  // Set after a refusal: no more requests are taken, and the connection closes once its output
  // drains.
  bool close_after_write = false;
  gint64 since = 0;          // when it began waiting for a request
  gint64 last_progress = 0;  // when its output last moved
};

// The callbacks of a connection's sources: the listener and which connection.
struct Watch {
  // A raw pointer: every source is removed before State is destroyed, and each Watch is freed by
  // its source's destroy notify.
  ControlListener::State* state;
  uint64_t id;
};

// Callers check the length first with fits_socket_address; the copy includes the trailing NUL.
sockaddr_un address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
  return address;
}

// Refusals are bridge errors: the request was turned away before it ran.
Reply refused(std::string message) {
  Reply reply;
  reply.status = Reply::Status::BridgeError;
  reply.message = std::move(message);
  return reply;
}

}  // namespace

// Shared so that each ForwardedCall can hold a weak_ptr; a reply posted after the listener is gone
// is dropped instead of reaching freed state.
struct ControlListener::State : std::enable_shared_from_this<ControlListener::State> {
  AppCtx* ctx = nullptr;
  ControlLimits limits;
  fs::path socket;
  int lock_fd = -1;
  int listen_fd = -1;
  guint accept_source = 0;
  guint accept_retry = 0;
  guint sweep_timer = 0;
  // Keyed by ids that are never reused, so a late reply for a closed connection finds nothing.
  std::map<uint64_t, Connection> connections;
  uint64_t next_id = 1;
  // Calls started and not yet finished; stop's on_idle waits for zero.
  size_t in_flight = 0;
  bool stopping = false;
  // True while the socket file is not this process's to remove.
  bool socket_removed = false;
  std::function<void()> on_idle;

  ~State();
  void stop_accepting();
  void start_accepting();
  static gboolean on_acceptable(gint, GIOCondition, gpointer self);
  static gboolean on_readable(gint, GIOCondition, gpointer watch);
  static gboolean on_writable(gint, GIOCondition, gpointer watch);
  static gboolean on_sweep(gpointer self);
  void adopt(int fd);
  bool make_room();
  void close_connection(uint64_t id);
  void dismiss(uint64_t id);
  void read_from(uint64_t id);
  void take_requests(uint64_t id);
  void start_call(uint64_t id, std::string line, std::optional<OJson> frame);
  void send(uint64_t id, std::string_view frame);
  void flush(uint64_t id);
  void call_finished(uint64_t id, const std::string& frame);
  void check_idle();
  guint watch(int fd, GIOCondition condition, GUnixFDSourceFunc fn, uint64_t id);
};

namespace {

// One forwarded call: its events go to the caller as they come, and its reply once the command
// and every job it started are done, which is when the last reference to the tap goes.
class ForwardedCall final : public EventTap {
 public:
  ForwardedCall(std::weak_ptr<ControlListener::State> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}

  // Runs when the last reference goes, after the command and every job holding the tap have
  // finished.
  ~ForwardedCall() override {
    std::string frame;
    {
      std::lock_guard lock(mutex_);
      // No reply: the request never ran (the workers were shutting down).
      frame = reply_ ? reply_frame(*reply_) : gone_frame();
    }
    // Posted because the destructor may run on a worker; if State is gone, the weak_ptr makes it a
    // no-op.
    post_to_main_loop([state = state_, id = id_, frame = std::move(frame)] {
      if (auto s = state.lock()) s->call_finished(id, frame);
    });
  }

  void deliver(std::string_view event, const OJson& payload) override {
    // The frame is built on the calling thread and sent from the loop, in the order posted.
    post_to_main_loop([state = state_, id = id_, frame = event_frame(event, payload)] {
      if (auto s = state.lock()) s->send(id, frame);
    });
  }

  // Locked because set_reply runs on a worker while the destructor may run on another thread.
  void set_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }

 private:
  std::weak_ptr<ControlListener::State> state_;
  uint64_t id_;
  std::mutex mutex_;
  std::optional<Reply> reply_;
};

// Dispatches a request; its command runs on the command workers.
void run_request(AppCtx& ctx, std::optional<OJson> frame, const std::string& error,
                 const std::shared_ptr<ForwardedCall>& call) {
  // Errors become the reply rather than being sent: the destructor sends it when the call's last
  // reference drops.
  if (!frame) return call->set_reply(refused("unreadable request: " + error));
  auto command = frame->find("command");
  if (command == frame->end() || !command->is_string())
    return call->set_reply(refused("unreadable request: no command"));
  auto args = frame->find("args");
  // A missing args field counts as an empty object.
  OJson given = args == frame->end() ? OJson::object() : std::move(*args);
  // The frame carries the body as text, whatever the caller does with it.
  dispatch_async(
      ctx, command->get_ref<const std::string&>(), given,
      [call](Reply reply) { call->set_reply(std::move(reply)); }, ReplyUse::BodyOnly);
}

}  // namespace

ControlListener::State::~State() {
  // Timers go first, so none fires into a State being torn down.
  if (sweep_timer != 0) g_source_remove(sweep_timer);
  if (accept_retry != 0) g_source_remove(accept_retry);
  while (!connections.empty()) close_connection(connections.begin()->first);
  stop_accepting();
  // The file goes while the lock is still held, so a newcomer never removes a live socket.
  if (!socket_removed) ::unlink(socket.c_str());
  // Closing the lock descriptor releases the flock last, after the socket file is gone.
  if (lock_fd >= 0) ::close(lock_fd);
}

guint ControlListener::State::watch(int fd, GIOCondition condition, GUnixFDSourceFunc fn, uint64_t id) {
  // Each source gets its own heap Watch, which GLib frees when the source is removed.
  return g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, condition, fn, new Watch{this, id},
                            [](gpointer data) { delete static_cast<Watch*>(data); });
}

void ControlListener::State::start_accepting() {
  // listen_fd is -1 after stop_accepting, so a retry that fires later adds nothing.
  if (listen_fd >= 0 && accept_source == 0)
    accept_source = g_unix_fd_add(listen_fd, G_IO_IN, &State::on_acceptable, this);
}

void ControlListener::State::stop_accepting() {
  if (accept_source != 0) g_source_remove(accept_source);
  accept_source = 0;
  if (listen_fd >= 0) ::close(listen_fd);
  listen_fd = -1;
}

gboolean ControlListener::State::on_acceptable(gint, GIOCondition, gpointer self) {
  auto& s = *static_cast<State*>(self);
  for (;;) {
    // Accepts until the backlog is empty, because one readiness can cover several pending
    // connections.
    int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      s.adopt(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return G_SOURCE_CONTINUE;
    // Out of descriptors or memory: try again a little later rather than spin on the socket.
    s.accept_source = 0;
    // The timer holds a raw State pointer; the destructor removes accept_retry, so it never fires
    // afterwards.
    s.accept_retry = g_timeout_add(
        kAcceptRetryMillis,
        [](gpointer data) -> gboolean {
          auto& st = *static_cast<State*>(data);
          st.accept_retry = 0;
          st.start_accepting();
          return G_SOURCE_REMOVE;
        },
        &s);
    // This source is dropped; accept_source was zeroed so that start_accepting can add a new one.
    return G_SOURCE_REMOVE;
  }
}

void ControlListener::State::adopt(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // Only the same effective user may connect; the kernel supplies the peer credentials.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::geteuid()) {
    log_line("control socket: refused a connection of user " + std::to_string(cred.uid));
    ::close(fd);
    return;
  }
  // At the cap, the idle connection that has waited longest is dismissed to admit this one; if
  // none is idle, the newcomer is closed.
  if (connections.size() >= limits.max_connections && !make_room()) {
    ::close(fd);
    return;
  }
  uint64_t id = next_id++;
  Connection& c = connections[id];
  c.fd = fd;
  // Both clocks start now: since drives the idle limit, last_progress the write-stall limit.
  c.since = c.last_progress = g_get_monotonic_time();
  c.in_source = watch(fd, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), &State::on_readable, id);
  // The sweep only runs while connections exist, and it stops itself when the map empties.
  if (sweep_timer == 0) sweep_timer = g_timeout_add_seconds(1, &State::on_sweep, this);
}

// Closes the connection that has waited longest for a request; false when every one is busy.
bool ControlListener::State::make_room() {
  std::optional<uint64_t> oldest;
  gint64 since = 0;
  for (const auto& [id, c] : connections) {
    // A connection with output pending is skipped, so a reply being written is never cut off. With
    // idle ids 3 (since 10) and 5 (since 4), id 5 goes.
    if (c.busy || !c.output.empty()) continue;
    if (!oldest || c.since < since) {
      oldest = id;
      since = c.since;
    }
  }
  if (!oldest) return false;
  dismiss(*oldest);
  return true;
}

// Ends a connection whose request, if any came, has not run: the caller may run it itself.
void ControlListener::State::dismiss(uint64_t id) {
  // The gone frame tells the client to run the command itself; whatever flush cannot send at once
  // is dropped by the close.
  send(id, gone_frame());
  close_connection(id);
}

void ControlListener::State::close_connection(uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  Connection& c = it->second;
  // Sources are removed before the close, so GLib never polls a closed or reused descriptor.
  if (c.in_source != 0) g_source_remove(c.in_source);
  if (c.out_source != 0) g_source_remove(c.out_source);
  ::close(c.fd);
  connections.erase(it);
}

gboolean ControlListener::State::on_readable(gint, GIOCondition, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->state->read_from(w->id);
  // A closed connection has removed this source already.
  return G_SOURCE_CONTINUE;
}

void ControlListener::State::read_from(uint64_t id) {
  char chunk[kReadChunk];
  for (;;) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    // Flags of 0 suffice because accept4 made the socket non-blocking.
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.input.append(std::string_view(chunk, static_cast<size_t>(n)));
      // Requests are taken after every chunk, so a hello is answered before the rest arrives.
      take_requests(id);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // The caller went away; a command it started still runs to its end.
    close_connection(id);
    return;
  }
}

void ControlListener::State::take_requests(uint64_t id) {
  for (;;) {
    auto it = connections.find(id);
    if (it == connections.end()) return;
    Connection& c = it->second;
    if (c.close_after_write) return;
    if (c.input.over_cap()) {
      // Oversized input while a call runs closes the connection at once; otherwise the connection
      // gets a refusal and closes after sending it.
      if (c.busy) return close_connection(id);
      c.close_after_write = true;
      return send(id, reply_frame(refused("request over 16 MiB")));
    }
    // One request at a time: later lines wait in input until call_finished takes them.
    if (c.busy) return;
    auto line = c.input.next();
    if (!line) return;
    std::optional<OJson> frame;
    // Only small frames are parsed here, so a hello is only recognised when it is shorter than
    // kSmallFrame.
    if (line->size() < kSmallFrame) {
      std::string error;
      frame = read_frame(*line, &error);
      if (!frame) {
        c.close_after_write = true;
        return send(id, reply_frame(refused("unreadable request: " + error)));
      }
      if (is_hello(*frame)) {
        // A greeting restarts the idle clock.
        c.since = g_get_monotonic_time();
        send(id, hello_answer_frame(ctx->paths().profiles_config));
        continue;
      }
    }
    // While stopping, each request is answered with the gone frame, so the caller runs it locally.
    if (stopping) {
      send(id, gone_frame());
      continue;
    }
    start_call(id, std::move(*line), std::move(frame));
  }
}

void ControlListener::State::start_call(uint64_t id, std::string line, std::optional<OJson> frame) {
  // Marked busy before dispatch, so no second request starts before the reply.
  connections[id].busy = true;
  // Counted before dispatch, so check_idle cannot see zero while this call is pending.
  ++in_flight;
  auto call = std::make_shared<ForwardedCall>(weak_from_this(), id);
  // Set here, the tap goes with the command and with every job it starts.
  EventTapScope scope(call);
  AppCtx* context = ctx;
  if (frame) return run_request(*context, std::move(frame), "", call);
  // Large frames are parsed and dispatched on a worker; the job's copy of call keeps the tap alive
  // until the job is done.
  context->pool.try_spawn([context, line = std::move(line), call] {
    std::string error;
    auto read = read_frame(line, &error);
    run_request(*context, std::move(read), error, call);
  });
}

void ControlListener::State::call_finished(uint64_t id, const std::string& frame) {
  // Counted down whether or not the connection still exists.
  --in_flight;
  auto it = connections.find(id);
  if (it != connections.end()) {
    it->second.busy = false;
    // The idle clock restarts at the reply, and any request queued meanwhile is taken now.
    it->second.since = g_get_monotonic_time();
    send(id, frame);
    take_requests(id);
  }
  check_idle();
}

void ControlListener::State::check_idle() {
  if (!stopping || in_flight > 0 || !on_idle) return;
  // exchange clears on_idle before calling it, so it runs once even if check_idle is reached again
  // from inside it.
  auto idle = std::exchange(on_idle, nullptr);
  idle();
}

void ControlListener::State::send(uint64_t id, std::string_view frame) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  Connection& c = it->second;
  // last_progress restarts when output goes from empty to pending, so the stall limit measures how
  // long a pending write has not moved.
  if (c.output.empty()) c.last_progress = g_get_monotonic_time();
  c.output.append(frame);
  flush(id);
}

void ControlListener::State::flush(uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  Connection& c = it->second;
  size_t sent = 0;
  while (sent < c.output.size()) {
    // MSG_NOSIGNAL makes a vanished peer an error return instead of SIGPIPE.
    ssize_t n = ::send(c.fd, c.output.data() + sent, c.output.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full: the rest is kept and a writable watch resumes it.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // Any other error ends the connection and drops the unsent output.
    return close_connection(id);
  }
  if (sent > 0) {
    // Sent bytes are erased once after the loop, not per chunk.
    c.output.erase(0, sent);
    c.last_progress = g_get_monotonic_time();
  }
  if (!c.output.empty()) {
    // At most one writable watch; it calls flush again once the socket can take more.
    if (c.out_source == 0) c.out_source = watch(c.fd, G_IO_OUT, &State::on_writable, id);
    return;
  }
  if (c.out_source != 0) {
    g_source_remove(c.out_source);
    c.out_source = 0;
  }
  // A refused connection closes only after its refusal has been fully written.
  if (c.close_after_write) close_connection(id);
}

gboolean ControlListener::State::on_writable(gint, GIOCondition, gpointer data) {
  auto* w = static_cast<Watch*>(data);
  w->state->flush(w->id);
  return G_SOURCE_CONTINUE;
}

gboolean ControlListener::State::on_sweep(gpointer self) {
  auto& s = *static_cast<State*>(self);
  gint64 now = g_get_monotonic_time();
  // Limits in microseconds to match g_get_monotonic_time; a limit of 30 seconds becomes 30000000.
  gint64 request_limit = gint64{s.limits.request_seconds} * G_USEC_PER_SEC;
  gint64 write_limit = gint64{s.limits.write_stall_seconds} * G_USEC_PER_SEC;
  std::vector<uint64_t> stalled;
  std::vector<uint64_t> idle;
  // Ids are collected first and acted on afterwards, since closing erases from the map being
  // walked.
  for (const auto& [id, c] : s.connections) {
    if (!c.output.empty()) {
      if (now - c.last_progress > write_limit) stalled.push_back(id);
    } else if (!c.busy && now - c.since > request_limit) {
      idle.push_back(id);
    }
  }
  for (uint64_t id : stalled) s.close_connection(id);
  for (uint64_t id : idle) s.dismiss(id);
  // The timer ends when no connections are left; adopt starts it again.
  if (!s.connections.empty()) return G_SOURCE_CONTINUE;
  s.sweep_timer = 0;
  return G_SOURCE_REMOVE;
}

ControlListener::ControlListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

ControlListener::~ControlListener() = default;

void ControlListener::stop(std::function<void()> on_idle) {
  State& s = *state_;
  // Only the first stop closes the socket; a later call just replaces on_idle.
  if (!s.stopping) {
    s.stopping = true;
    s.stop_accepting();
    ::unlink(s.socket.c_str());
    s.socket_removed = true;
  }
  s.on_idle = std::move(on_idle);
  if (s.in_flight == 0) {
    // Never inside the caller's own frame: it may still be setting up what on_idle ends.
    post_to_main_loop([weak = std::weak_ptr<State>(state_)] {
      if (auto st = weak.lock()) st->check_idle();
    });
  }
}

namespace {

// Why the socket cannot be taken, or nothing when it is free (a stale file is removed).
std::optional<std::string> claim_socket_path(const fs::path& socket) {
  struct stat st {};
  // lstat, so a symlink at the path is examined rather than followed.
  if (::lstat(socket.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::string(std::strerror(errno));
  }
  // Anything that is not a socket is left in place.
  if (!S_ISSOCK(st.st_mode)) return std::string("it is not a socket");
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return std::string(std::strerror(errno));
  sockaddr_un address = address_of(socket);
  int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int err = errno;
  ::close(probe);
  // Something accepted the connection, so a live listener holds the path.
  if (rc == 0) return std::string("another program answers on it");
  // Only ECONNREFUSED or ENOENT show that nothing listens; any other error leaves the file alone.
  if (err != ECONNREFUSED && err != ENOENT) return std::string(std::strerror(err));
  // Left by a process that ended without removing it.
  if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ControlListener> ControlListener::start(AppCtx& ctx, const fs::path& socket,
                                                        ControlLimits limits) {
  auto give_up = [&socket](const std::string& why) -> std::unique_ptr<ControlListener> {
    log_line("no control socket at " + path_text(socket) + ": " + why);
    return nullptr;
  };
  if (!fits_socket_address(socket)) return give_up("the path is too long");
  if (auto made = prepare_control_folder(socket.parent_path()); !made) return give_up(made.error().display());

  auto state = std::make_shared<State>();
  state->ctx = &ctx;
  state->limits = limits;
  state->socket = socket;
  // Keeps the destructor from removing a socket this process never made.
  state->socket_removed = true;
  fs::path lock_file = socket.parent_path() / "control.lock";
  // O_NOFOLLOW refuses a symlinked lock file; the file is created owner-only.
  state->lock_fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (state->lock_fd < 0) return give_up(std::strerror(errno));
  // A non-blocking exclusive lock: one process per folder holds the socket, and it keeps the lock
  // for as long as State lives.
  if (::flock(state->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      log_line("another Lumenary answers on " + path_text(socket) + ": the command line's calls go there");
      return nullptr;
    }
    return give_up(std::strerror(errno));
  }
  // Probed only while holding the lock, so no other process can be binding at the same moment.
  if (auto why = claim_socket_path(socket)) return give_up(*why);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return give_up(std::strerror(errno));
  sockaddr_un address = address_of(socket);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int err = errno;
    ::close(fd);
    return give_up(std::strerror(err));
  }
  // From bind on, the file belongs to this process, so a failure below lets the destructor unlink
  // it.
  state->socket_removed = false;
  state->listen_fd = fd;
  // Restricted to its owner before listen, with a backlog of 64.
  if (::chmod(socket.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) return give_up(std::strerror(errno));
  state->start_accepting();
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(state)));
}

}  // namespace lumenary
